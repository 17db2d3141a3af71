/*
 * Prints configuration as tab-indented JSON with secret fields masked, either from the targets a
 * field table points at or from a set of optional key-value pairs. Both paths fill an ordered
 * object, so keys keep the order in which they were added, and both end in the same formatting
 * step.
 */
#include <nlohmann/json.hpp>

#include "shared/config/loader.h"

namespace shared::config {
namespace {

std::string dump(const nlohmann::ordered_json& j) { return j.dump(1, '\t'); }

bool isSecret(const Fields& fields, const std::string& key) {
  for (const Field& f : fields) {
    if (f.publicName == key) return f.secret;
  }
  return false;
}

}  // namespace

std::string PrettyPrint(const Fields& fields) {
  auto record = nlohmann::ordered_json::object();
  for (const Field& f : fields) {
    std::visit(
        [&](const auto& target) {
          using T = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<T, Group>) {
            return;  // its fields stand at the top level
          } else if (f.secret) {
            // The secret case comes before the dereferences, so a secret target is not even read.
            record[f.publicName] = kMask;
          } else if constexpr (std::is_same_v<T, OnlyTrue>) {
            record[f.publicName] = *target.flag;
          } else {
            record[f.publicName] = *target;
          }
        },
        f.target);
  }
  return dump(record);
}

std::string PrettyPrint(const Fields& fields, const std::optional<Values>& values) {
  // Absent values print as null, present but empty ones as {}.
  if (!values) return "null";
  auto map = nlohmann::ordered_json::object();
  for (const auto& [key, value] : *values) map[key] = isSecret(fields, key) ? kMask : value;
  return dump(map);
}

}  // namespace shared::config
