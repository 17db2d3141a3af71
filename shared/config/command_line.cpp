/*
 * Turns key=value arguments into a map of raw text, checking each key against the field table and
 * leaving the values unparsed. The config file's name goes to the caller's string instead of the
 * map. The first unknown key or missing value ends the reading with an error.
 */
#include <algorithm>

#include "shared/config/loader.h"

namespace shared::config {
namespace {

const Field* findField(const Fields& fields, const std::string& key) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.publicName == key; });
  return it == fields.end() ? nullptr : &*it;
}

void logAllowedKeys(const Fields& fields, const LogFn& log) {
  log("allowed keys:");
  log(kFileNameKey);
  for (const Field& f : fields) log(f.publicName);
}

}  // namespace

core::Result<Values> ReadCommandLine(const Fields& fields, const std::vector<std::string>& args,
                                     std::string& fileName, const LogFn& log) {
  Values values;
  for (const std::string& arg : args) {
    const auto eq = arg.find('=');
    const bool hasValue = eq != std::string::npos;
    // Without an equals sign eq is npos and this takes the whole argument. Only the first sign
    // splits: Url=b=c has the value b=c.
    const std::string key = arg.substr(0, eq);
    const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
    if (key == kFileNameKey) {
      // A bare key sets an empty name, replacing the caller's default.
      fileName = value;
      continue;
    }
    const Field* field = findField(fields, key);
    if (field == nullptr) {
      // The key alone: a mistyped password key must not put its value in the log.
      log("invalid argument:" + key);
      logAllowedKeys(fields, log);
      return core::Error{"invalid argument:" + key};
    }
    if (hasValue) {
      values[key] = value;
    } else if (std::holds_alternative<bool*>(field->target) || std::holds_alternative<OnlyTrue>(field->target)) {
      values[key] = "true";
    } else {
      return core::Error{"invalid argument - missing value for key=" + arg};
    }
  }
  return values;
}

}  // namespace shared::config
