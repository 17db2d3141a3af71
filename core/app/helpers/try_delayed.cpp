#include "core/app/helpers/try_delayed.h"

#include <condition_variable>
#include <mutex>

namespace core::helpers {
namespace {

// Waits `delay` unless `stop` comes first; false when it came.
bool pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  woken.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Status TryDelayed(unsigned times, std::chrono::milliseconds delay, const std::function<Status()>& task,
                  std::stop_token stop) {
  for (;; --times) {
    Status status = task();
    if (status || times <= 1 || stop.stop_requested()) return status;
    if (!pause(delay, stop)) return status;
  }
}

}  // namespace core::helpers
