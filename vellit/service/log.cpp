/*
 * Writes each finished entry either to the installed sink or, with none set, to standard error
 * behind a time stamp. One mutex guards the sink and the output, and it stays held while the sink
 * runs, so a sink must not log or replace itself.
 */
#include "vellit/service/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vellit {
namespace {

std::mutex gLogMutex;
LogSink_t gLogSink;

std::string timeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The part below one second: 12.000345 s since the epoch leaves 345, printed as .000345.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

}  // namespace

void LogLine(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  if (gLogSink) {
    gLogSink(line);
    return;
  }
  std::fprintf(stderr, "%s %s\n", timeOfDay().c_str(), line.c_str());
}

void SetLogSink(LogSink_t sink) {
  std::lock_guard lock(gLogMutex);
  gLogSink = std::move(sink);
}

}  // namespace vellit
