#pragma once
// Texts holding a NUL character, found in a JSON value before anything uses
// them: PostgreSQL's text cannot hold one and a C string ends at it, so such
// a text would be stored or passed on cut short. Stateless; any thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace core::mqtt_api {

// The dotted path ("name", "config.name", "sensors.2") of the first string,
// or member name, that holds a NUL; none when no text does. A NUL in the
// path itself is shown as \u0000. Recurses once per level: `value` nests no
// deeper than the shape check of the text it came from allows.
std::optional<std::string> NulTextPath(const nlohmann::ordered_json& value);

}  // namespace core::mqtt_api
