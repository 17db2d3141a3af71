#pragma once
// One log line in the process logger's shape ("[<local time>][ERRO] (where)
// text"), written to standard output in one write, without the heap and
// without a lock: async-signal-safe, so a signal handler may write one, and
// free of the core's logger, which this library does not link.
//
// Threads: any. The local zone's offset is the one SetLogLineZone read
// last (UTC before): a signal handler may not read the zone itself.

#include <cstddef>
#include <string_view>

namespace core::mqtt_client {

enum class LogLevel { kCritical, kError };

class LogLine {
 public:
  LogLine(LogLevel level, std::string_view where);
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& Text(std::string_view s);
  LogLine& Number(long v, int width = 1);
  // Writes the line with its newline.
  void Write();

 private:
  char buf_[512];
  std::size_t n_ = 0;
};

// Reads the local zone's offset now (not from a signal handler).
void SetLogLineZone();

}  // namespace core::mqtt_client
