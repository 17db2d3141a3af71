/*
 * Init gathers the arguments and the file into maps, then walks the field table once, looks up
 * each name by priority and writes the converted text through the field's pointer. A field found
 * in no source is left untouched, which is how defaults survive. The order of steps matters,
 * because the arguments can name the file to read.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "shared/config/loader.h"

namespace shared::config {
namespace {

// `lower` is in lower case.
bool equalsIgnoringCase(const std::string& text, std::string_view lower) {
  // The form of equal with both ends also compares lengths, so a mere prefix such as "tru" does
  // not match.
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

core::Result<std::uint32_t> parseUnsigned(const std::string& key, const std::string& text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end check refuses "12x".
  // 4294967296 sets ec as out of range, and a leading blank or sign is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return core::Error{"invalid value for key=" + key};
  }
  return v;
}

// Command line, then file, then environment; nullopt keeps the default.
std::optional<std::string> lookup(const std::string& key, const Values& cmdLine,
                                  const std::optional<Values>& file, const EnvFn& env) {
  // Being present decides, not being non-empty: the argument Url= beats any value in the file.
  if (auto it = cmdLine.find(key); it != cmdLine.end()) return it->second;
  if (file) {
    if (auto it = file->find(key); it != file->end()) return it->second;
  }
  return env(key);
}

core::Status apply(const Field& field, const std::string& value, const LogFn& log) {
  if (auto* text = std::get_if<std::string*>(&field.target)) {
    **text = value;
  } else if (auto* flag = std::get_if<bool*>(&field.target)) {
    **flag = ParseBool(value);
  } else if (auto* strict = std::get_if<OnlyTrue>(&field.target)) {
    *strict->flag = ParseOnlyTrue(value);
  } else if (auto* number = std::get_if<std::uint32_t*>(&field.target)) {
    auto parsed = parseUnsigned(field.publicName, value);
    if (!parsed) return parsed.status();
    **number = *parsed;
  } else {
    log("ToDo handle Type = " + std::get<Group>(field.target).typeName);
  }
  return {};
}

}  // namespace

bool ParseBool(const std::string& text) { return text != "0" && !equalsIgnoringCase(text, "false"); }

bool ParseOnlyTrue(const std::string& text) { return equalsIgnoringCase(text, "true"); }

core::Status Init(std::string fileName, const Fields& fields, const std::vector<std::string>& args,
                  const EnvFn& env, const LogFn& log) {
  log("Import");
  log("1. show defaults");
  log(PrettyPrint(fields));

  log("2. read CommandLine");
  // May replace fileName, so it has to run before the file is read.
  auto cmdLine = ReadCommandLine(fields, args, fileName, log);
  if (!cmdLine) return cmdLine.status();
  log(PrettyPrint(fields, *cmdLine));

  log("3. read Config File");
  auto file = ReadConfigFile(fileName, log);
  if (!file) return file.status();
  log(PrettyPrint(fields, *file));

  log("4. merge config=default+os.Environ+configFile+cmdLine ");
  for (const Field& field : fields) {
    if (auto value = lookup(field.publicName, *cmdLine, *file, env)) {
      // Fields are written in table order, so an error here leaves the earlier ones already
      // changed.
      if (auto st = apply(field, *value, log); !st) return st;
    }
  }
  log(PrettyPrint(fields));
  return {};
}

}  // namespace shared::config
