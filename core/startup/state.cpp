/*
 * Holds the start-up's shared flags and a latch that stays open.
 */
#include "core/startup/state.h"

namespace core::startup {

std::atomic<bool> shouldRestart{true};
OneShot mqttConnected;
std::atomic<bool> mqttInitialized{false};

void OneShot::Give() {
  std::lock_guard lock(mu_);
  done_ = true;
  given_.notify_all();
}

void OneShot::Wait() {
  std::unique_lock lock(mu_);
  // Checks done_ before sleeping, so a Wait after Give returns at once.
  given_.wait(lock, [this] { return done_; });
}

}  // namespace core::startup
