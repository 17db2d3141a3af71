#include "core/app/helpers/try_delayed.h"

#include "shared/mqtt_client/task_condition.h"

namespace core::helpers {

Status TryDelayed(unsigned times, std::chrono::milliseconds delay, const std::function<Status()>& task,
                  std::stop_token stop) {
  for (;; --times) {
    Status status = task();
    if (status || times <= 1 || stop.stop_requested()) return status;
    // A pause between a gateway's tries holds no thread of the request pool,
    // or ends the tries.
    if (!mqtt_client::SleepUntil(std::chrono::steady_clock::now() + delay, stop)) return status;
  }
}

}  // namespace core::helpers
