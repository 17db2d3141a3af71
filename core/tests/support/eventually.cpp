/*
 * Polls a condition on the calling thread, pausing 20 ms between tries.
 */
#include "core/tests/support/eventually.h"

#include <thread>

namespace core::test {

bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Tried before the clock is read, so even a zero limit checks once.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace core::test
