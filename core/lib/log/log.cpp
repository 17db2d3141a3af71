#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace core::log {
namespace {

struct LevelInfo {
  Level level;
  const char* name;
  const char* colour;  // empty: no colour sequence
};

constexpr LevelInfo kLevels[] = {
    {Level::Critical, "CRITICAL", "\x1b[35m"}, {Level::Error, "ERROR", "\x1b[31m"},
    {Level::Warning, "WARNING", "\x1b[33m"},   {Level::Notice, "NOTICE", "\x1b[32m"},
    {Level::Info, "INFO", ""},                 {Level::Debug, "DEBUG", "\x1b[36m"},
};

const LevelInfo& info(Level l) { return kLevels[static_cast<int>(l)]; }

std::atomic<Level> gThreshold{Level::Info};
// Serialises the calls of a test sink; standard output is written without it.
std::mutex gSinkMutex;
Sink gSink;  // empty: standard output

void writeStdout(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write per line and no lock: lines of different tasks are not split
  // (up to PIPE_BUF bytes on a pipe) and no task waits on another's write.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;  // logging never fails towards its callers
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  for (const auto& l : kLevels) {
    std::string_view n = l.name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(name[i])) == n[i];
    if (same) return l.level;
  }
  return std::nullopt;
}

void SetupLogger(std::string_view levelName) { SetupLogger(levelName, Sink{}); }

void SetupLogger(std::string_view levelName, Sink sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = std::move(sink);
  gThreshold = ParseLevel(levelName).value_or(Level::Info);
}

bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(gThreshold.load()); }

namespace {

// Drops what follows a signature's parameter list: " const", " &", ...
std::string_view withoutQualifiers(std::string_view sig) {
  static constexpr std::string_view kQualifiers[] = {" const", " volatile", " &&", " &", " noexcept", " mutable"};
  for (bool cut = true; cut;) {
    cut = false;
    for (auto q : kQualifiers) {
      if (sig.ends_with(q)) {
        sig.remove_suffix(q.size());
        cut = true;
      }
    }
  }
  return sig;
}

}  // namespace

std::string ShortFunctionName(std::string_view sig) {
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  sig = withoutQualifiers(sig);
  // A lambda is named by the function it is written in.
  for (size_t lambda; sig.ends_with('>') && (lambda = sig.rfind("::<lambda")) != std::string_view::npos;)
    sig = withoutQualifiers(sig.substr(0, lambda));
  // The name ends where the parameter list that closes the signature opens.
  size_t end = sig.size();
  if (sig.ends_with(')')) {
    int depth = 0;
    for (size_t i = sig.size(); i-- > 0;) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) { end = i; break; }
    }
  }
  std::string_view name = sig.substr(0, end);
  if (name.ends_with('>')) {  // template arguments of the function itself
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      if (name[i] == '<' && --depth == 0) { name = name.substr(0, i); break; }
    }
  }
  size_t cut = name.find_last_of(": ");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point at,
                       std::string_view function, std::string_view message) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) { millis += 1000; --secs; }
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const auto& li = info(level);
  // Only a coloured level needs the reset.
  const char* reset = li.colour[0] == '\0' ? "" : "\x1b[0m";
  return fmt::format("{}[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}][{:.4}]{} ({}) {}",
                     li.colour, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, millis, sign, off / 3600, (off % 3600) / 60, li.name, reset, function, message);
}

void Write(Level level, const std::source_location& where, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, std::chrono::system_clock::now(),
                                ShortFunctionName(where.function_name()), message);
  {
    std::lock_guard lock(gSinkMutex);
    if (gSink) return gSink(line);
  }
  writeStdout(line);
}

void ExitFatal(const std::source_location& where, std::string_view message) {
  Write(Level::Critical, where, message);
  _exit(1);
}

void LogErrors(std::string_view message, const std::vector<std::string>& errors,
               std::source_location where) {
  Write(Level::Error, where, message);
  for (const auto& e : errors) Write(Level::Error, where, e);
}

}  // namespace core::log
