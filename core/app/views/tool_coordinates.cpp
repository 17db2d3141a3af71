/*
 * Gathers the records in a sorted map by sensor identifier, where a repeated sensor overwrites its
 * entry, then writes the map out as JSON.
 */
#include "core/app/views/tool_coordinates.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/views/float_json.h"

namespace core::views {

std::optional<nlohmann::ordered_json> ToolCoordinates(const std::vector<models::Coordinates>& coordinates) {
  if (coordinates.empty()) return std::nullopt;
  std::map<std::string, const models::Coordinates*> bySensor;
  // Stores pointers into `coordinates`; records without a sensor share the empty key.
  for (const auto& c : coordinates) bySensor[c.sensor ? c.sensor->Identifier() : std::string()] = &c;
  auto out = nlohmann::ordered_json::object();
  for (const auto& [sensor, c] : bySensor) {
    out[sensor] = {{"x", Float32(c->x)}, {"y", Float32(c->y)}, {"position", c->position}};
  }
  return out;
}

}  // namespace core::views
