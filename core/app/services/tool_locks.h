#pragma once
// One task lock per tool identifier, for steps that must not interleave for
// the same tool; held across statements and waits for a gateway, taken as
// HoldForAction (action_lock.h). Entries live as long as the process (one
// per tool ever locked). Any thread; the map's own lock, a leaf, is held
// only to find the entry. A tool's lock is taken before the live store's
// and the press-mode engine's locks, one tool's at a time.

#include <string>

#include "shared/mqtt_client/task_mutex.h"

namespace core::services {

mqtt_client::TaskMutex& ToolLock(const std::string& tool);

}  // namespace core::services
