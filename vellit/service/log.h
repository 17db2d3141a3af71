#pragma once
// vellit's process log: standard error, one line per entry, each line the
// local time of day with microseconds, a blank, then the entry's items
// joined by one blank each.
//
// Threads: any thread may log; each entry is written whole under a mutex.

#include <functional>
#include <sstream>
#include <string>

namespace vellit {

// Receives each finished line without the time and without the newline.
using LogSink_t = std::function<void(const std::string& line)>;

void LogLine(const std::string& line);
// Tests capture the log; an empty sink restores standard error.
void SetLogSink(LogSink_t sink);

template <typename... Items>
void Log(const Items&... items) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << items, first = false), ...);
  LogLine(out.str());
}

}  // namespace vellit
