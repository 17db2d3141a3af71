#pragma once
// The locks a request holds across its statements or its waits for a
// gateway (a change of a gateway, a registration, a tool's press mode):
// task locks (mqtt_client::TaskMutex), so that a request task waiting for
// one suspends instead of holding its worker, and its holder's statements
// go to the statement threads like any other request's. Each wait has its
// time-out; past it the request is answered "busy". Called from request
// tasks; no state of its own.
// Lock order: a request holds one such lock at a time, taken before the
// locks its action takes inside (the key file's, the live store's, a
// setting's), as each owner's comment says.

#include <chrono>

#include "core/app/services/mqtt_service.h"
#include "shared/mqtt_client/task_mutex.h"

namespace core::services {

// How long a request waits for such a lock.
inline constexpr std::chrono::minutes kActionLockWait{2};

// `mu` held for the action; unheld after replying "busy" when it did not
// come within kActionLockWait.
mqtt_client::TaskLock HoldForAction(mqtt_client::TaskMutex& mu, MQTTService& service, const ApiTopic& topic,
                                    Message& reply);

}  // namespace core::services
