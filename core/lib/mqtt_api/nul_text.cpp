/*
 * Searches a JSON value depth first for a NUL. Only a hit records anything: each level adds its
 * key or index while the recursion unwinds, and NulTextPath reads those steps backwards to print
 * them from the outside in.
 */
#include "core/lib/mqtt_api/nul_text.h"

#include <string_view>
#include <vector>

namespace core::mqtt_api {
namespace {

using Json = nlohmann::ordered_json;

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// True when a text in `value` holds a NUL; `steps` then ends with the way
// to it from `value`, innermost first.
bool find(const Json& value, std::vector<std::string>& steps) {
  // A string adds no step, so a value that is itself a string with a NUL gives an empty path, not
  // nullopt.
  if (value.is_string()) return holdsNul(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (holdsNul(key) || find(member, steps)) {
        steps.push_back(key);
        return true;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (find(value[i], steps)) {
        steps.push_back(std::to_string(i));
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> NulTextPath(const Json& value) {
  std::vector<std::string> steps;
  if (!find(value, steps)) return std::nullopt;
  std::string path;
  // For {"sensors": [..]} with the NUL in element 2, steps is {"2", "sensors"} and the path
  // "sensors.2".
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!path.empty()) path += '.';
    for (char c : *step) {
      if (c == '\0') {
        path += "\\u0000";
      } else {
        path += c;
      }
    }
  }
  return path;
}

}  // namespace core::mqtt_api
