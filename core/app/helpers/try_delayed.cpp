#include "core/app/helpers/try_delayed.h"

#include <thread>

namespace core::helpers {

Status TryDelayed(unsigned times, std::chrono::milliseconds delay, const std::function<Status()>& task) {
  for (;; --times) {
    Status status = task();
    if (status || times <= 1) return status;
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace core::helpers
