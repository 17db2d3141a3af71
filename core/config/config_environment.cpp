/*
 * Builds a configuration by walking the TextKeys table and asking the environment for the variable
 * a row names, then sets two values the table does not supply: the fixed adapter and the
 * stress-test flag.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/config/config_keys.h"
#include "core/config/config_sources.h"

namespace core::config {
namespace {

std::string variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::string lowerCase(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
  // values, which would be undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

}  // namespace

Config readEnvironment() {
  Config c;
  for (const TextKey& k : TextKeys()) {
    if (k.variable.empty()) continue;
    std::string value = variable(k.variable);
    k.field(c) = k.rule == FromEnvironment::LowerCase ? lowerCase(std::move(value)) : std::move(value);
  }
  c.Database.Adapter = kEnvironmentAdapter;
  c.Cloud.StressTest = variable(kStressTestVariable) == "true";
  return c;
}

}  // namespace core::config
