#pragma once
// Settings loader: built-in defaults, then environment variables, then a
// key=value file, then key=value command-line arguments, each overriding the
// one before. It knows no program: the caller describes its settings record
// as a table of fields that point into the record, and the loader fills the
// record in place.
//
// Threads: call once at start, before other threads read the record. The
// field table's pointers must stay valid for the call.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/result/result.h"

namespace shared::config {

// A group of fields; it has a public name but takes no value.
struct Group {
  std::string typeName;
};

// A switch that is on only for "true" in any letter case; for switches that
// must not turn on by accident.
struct OnlyTrue {
  bool* flag;
};

struct Field {
  std::string publicName;  // key in arguments, file and environment (exact case)
  // A plain bool is false only for "0" and "false" in any letter case.
  std::variant<std::string*, bool*, OnlyTrue, std::uint32_t*, Group> target;
  bool secret = false;  // masked in every printout
};
using Fields = std::vector<Field>;

using Values = std::map<std::string, std::string>;
using LogFn = std::function<void(const std::string& line)>;
// The environment: the variable's value, or nullopt when it is not set.
using EnvFn = std::function<std::optional<std::string>(const std::string& name)>;

inline constexpr const char* kFileNameKey = "config_file_name";
inline constexpr const char* kMask = "********";

// Fills the fields from the four sources and logs each step. An error is
// fatal for the caller (the record must not be used): a malformed argument,
// an unreadable line in the file or a value that does not fit its field.
core::Status Init(std::string fileName, const Fields& fields, const std::vector<std::string>& args,
                  const EnvFn& env, const LogFn& log);

// The pieces, for the loader's own tests.
core::Result<Values> ReadCommandLine(const Fields& fields, const std::vector<std::string>& args,
                                     std::string& fileName, const LogFn& log);
// nullopt (logged) when the file cannot be opened.
core::Result<std::optional<Values>> ReadConfigFile(const std::string& fileName, const LogFn& log);
std::string PrettyPrint(const Fields& fields);
std::string PrettyPrint(const Fields& fields, const std::optional<Values>& values);

// true unless the text is "0" or "false" in any letter case.
bool ParseBool(const std::string& text);
// true only for "true" in any letter case.
bool ParseOnlyTrue(const std::string& text);

}  // namespace shared::config
