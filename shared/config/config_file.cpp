/*
 * Reads key=value lines into a map, one byte at a time so that an overlong line is refused before
 * it fills memory. Each finished line goes to addLine, which trims it and skips comments, lines
 * without an equals sign and empty values. A later line replaces an earlier one with the same key.
 */
#include <cerrno>
#include <cstring>
#include <fstream>

#include "shared/config/loader.h"

namespace shared::config {
namespace {

constexpr std::size_t kMaxLine = 65535;

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Checks the length, then stores the pair unless the line is to be skipped.
core::Status addLine(std::string line, Values& values) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) return core::Error{"config file: line longer than 65535 bytes"};
  const auto eq = line.find('=');
  if (eq == std::string::npos) return {};
  const std::string key = trim(line.substr(0, eq));
  if (key.empty() || key.front() == '#') return {};
  const std::string value = trim(line.substr(eq + 1));
  // Not stored, so the environment or the default still applies.
  if (value.empty()) return {};
  values[key] = value;
  return {};
}

}  // namespace

core::Result<std::optional<Values>> ReadConfigFile(const std::string& fileName, const LogFn& log) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    log(std::string("err Reading Config File: ") + std::strerror(errno));
    return std::optional<Values>();
  }
  log("start Reading " + fileName);
  Values values;
  std::string line;
  char c = 0;
  while (in.get(c)) {
    if (c == '\n') {
      if (auto st = addLine(std::move(line), values); !st) return core::Error{st.message()};
      // A moved-from string has no specified content.
      line.clear();
    } else if (line.size() <= kMaxLine) {  // one byte over is enough to refuse it
      // May store 65536 bytes: a full line plus the '\r' that addLine removes.
      line += c;
    } else if (c != '\r') {
      return core::Error{"config file: line longer than 65535 bytes"};
    }
  }
  if (in.bad()) return core::Error{std::string("config file: ") + std::strerror(errno)};
  // The last line may lack a newline; after a final newline this line is empty and is skipped.
  if (auto st = addLine(std::move(line), values); !st) return core::Error{st.message()};
  return std::optional<Values>(std::move(values));
}

}  // namespace shared::config
