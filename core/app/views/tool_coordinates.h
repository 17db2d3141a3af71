#pragma once
// The places of a tool's sensors on its pictures: sensor MAC -> {x, y,
// position}, keys in ascending order, coordinates as 32-bit numbers in
// their shortest form. Stateless; any thread.

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/coordinates.h"

namespace core::views {

// None for an empty list (published as an empty message, which clears the
// retained topic). A later record of the same sensor replaces an earlier one.
std::optional<nlohmann::ordered_json> ToolCoordinates(const std::vector<models::Coordinates>& coordinates);

}  // namespace core::views
