#pragma once
// The last value the gateway's key-switch input reported (false until the
// first report). The key-switch listener writes it; the configuration
// updater pauses while it is true. Any thread.

#include <atomic>

namespace core::models {

inline std::atomic<bool> KeySwitchActive{false};

}  // namespace core::models
