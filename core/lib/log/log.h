#pragma once
// The one process logger. Every module writes through these functions.
//
// Line format: colour on (none for INFO), "[<local time with ms and zone>]",
// "[<first four letters of the level>]", colour off, " (<function>) ", message.
// Messages are fmt-style formats ("{}" placeholders).
//
// Threads: any thread may log at any time; each entry is written as one whole
// line under an internal mutex, so lines of concurrent tasks never interleave.
// SetupLogger is called once at start, before other threads exist.

#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "shared/result/result.h"

namespace core::log {

enum class Level { Critical, Error, Warning, Notice, Info, Debug };

// Case-insensitive level name ("debug", "Warning", ...); nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);

// Receives each finished line, without the trailing newline.
using Sink = std::function<void(std::string_view line)>;

// Standard output; the threshold is the level named (INFO when empty or unknown).
// Start-up passes the configuration's app.log_level.
void SetupLogger(std::string_view levelName);
// Same, writing to `sink` (tests).
void SetupLogger(std::string_view levelName, Sink sink);

bool Enabled(Level level);

// The short name of a function from its full signature: "Respond" from
// "void core::svc::MQTTService::Respond(int)".
std::string ShortFunctionName(std::string_view signature);

// One whole line as it is written (no newline).
std::string FormatLine(Level level, std::chrono::system_clock::time_point at,
                       std::string_view function, std::string_view message);

// Writes one entry when the level passes the threshold.
void Write(Level level, const std::source_location& where, std::string_view message);

// A format string that remembers where it was written.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), where(l) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

template <typename... Args>
using FormatFor = Format<std::type_identity_t<Args>...>;

template <typename... Args>
void Log(Level level, const FormatFor<Args...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, f.where, fmt::vformat(f.text, fmt::make_format_args(args...)));
}

template <typename... Args>
void Critical(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Critical, f, std::forward<Args>(a)...); }
template <typename... Args>
void Error(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Error, f, std::forward<Args>(a)...); }
template <typename... Args>
void Warning(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Warning, f, std::forward<Args>(a)...); }
template <typename... Args>
void Notice(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Notice, f, std::forward<Args>(a)...); }
template <typename... Args>
void Info(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Info, f, std::forward<Args>(a)...); }
template <typename... Args>
void Debug(FormatFor<Args...> f, Args&&... a) { Log<Args...>(Level::Debug, f, std::forward<Args>(a)...); }

// Logs at CRITICAL and ends the process with exit status 1.
[[noreturn]] void ExitFatal(const std::source_location& where, std::string_view message);
template <typename... Args>
[[noreturn]] void Fatal(FormatFor<Args...> f, Args&&... args) {
  ExitFatal(f.where, fmt::vformat(f.text, fmt::make_format_args(args...)));
}

// An error in our own words (`what`) for callers to pass on, into a reply
// say; `detail` (the database's, a file's or a library's text) goes only to
// the log, at ERROR as "<what>: <detail>".
inline core::Error Withheld(const std::string& what, const std::string& detail,
                            std::source_location where = std::source_location::current()) {
  if (Enabled(Level::Error)) Write(Level::Error, where, fmt::format("{}: {}", what, detail));
  return core::Error{what};
}

// Logs the message at ERROR, then each error at ERROR, one entry each.
void LogErrors(std::string_view message, const std::vector<std::string>& errors,
               std::source_location where = std::source_location::current());

}  // namespace core::log
