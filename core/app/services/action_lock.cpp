/*
 * Takes a task lock with a time limit and answers the request itself on failure, so the caller
 * need only test the returned lock.
 */
#include "core/app/services/action_lock.h"

namespace core::services {

mqtt_client::TaskLock HoldForAction(mqtt_client::TaskMutex& mu, MQTTService& service, const ApiTopic& topic,
                                    Message& reply) {
  mqtt_client::TaskLock held(mu, kActionLockWait);
  if (!held) service.PublishError(topic, reply, "busy", "Another change is still under way, try again");
  return held;
}

}  // namespace core::services
