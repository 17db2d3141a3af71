#pragma once
// Decoding of device fields from an already parsed JSON value, for records
// nested in others. Internal to the models' .cpp files.

#include <nlohmann/json.hpp>

#include "core/app/models/device_json.h"

namespace core::models::device_json {

Status DecodeValue(const nlohmann::ordered_json& object, const std::vector<BoundField>& fields, Keys keys,
                   Numbers numbers);

// Member names compare without regard to ASCII case.
bool SameKey(std::string_view a, std::string_view b);

}  // namespace core::models::device_json
