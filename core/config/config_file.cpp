#include <fstream>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "core/config/config_keys.h"
#include "core/config/config_sources.h"

namespace core::config {
namespace {

// A key that is absent or null leaves the field as it is; anything but a
// scalar where a value belongs makes the whole file unusable.
YAML::Node sectionOf(const YAML::Node& root, std::string_view name) {
  YAML::Node section = root[std::string(name)];
  if (section && !section.IsNull() && !section.IsMap()) {
    throw YAML::Exception(section.Mark(), "section " + std::string(name) + " is not a mapping");
  }
  return section;
}

std::optional<YAML::Node> valueOf(const YAML::Node& section, std::string_view key) {
  if (!section || section.IsNull()) return std::nullopt;
  YAML::Node value = section[std::string(key)];
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) {
    throw YAML::Exception(value.Mark(), "key " + std::string(key) + " is not a scalar");
  }
  return value;
}

Config decode(const YAML::Node& root) {
  if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document is not a mapping");
  Config c;
  for (const TextKey& k : TextKeys()) {
    if (auto v = valueOf(sectionOf(root, k.section), k.key)) k.field(c) = v->Scalar();
  }
  if (auto v = valueOf(sectionOf(root, kStressTestSection), kStressTestKey)) {
    // Only the word "true": YAML would also take yes, on or True, which
    // would switch on a load probe the operator did not ask for.
    c.Cloud.StressTest = v->as<bool>() && v->Scalar() == "true";
  }
  return c;
}

}  // namespace

Result<Config> read(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return Error{std::string(kNoConfigFile)};
  try {
    return decode(YAML::Load(in));
  } catch (const YAML::Exception& e) {
    return Error{std::string(kBadConfigFile) + ": " + e.what()};
  }
}

}  // namespace core::config
