#pragma once
// 32-bit floats as JSON numbers: the shortest decimal that reads back to the
// same single-precision value (0.1f is written 0.1, not 0.10000000149011612).
// Stateless; any thread.

#include <nlohmann/json.hpp>

namespace core::views {

nlohmann::ordered_json Float32(float v);

}  // namespace core::views
