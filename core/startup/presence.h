#pragma once
// The serving core's presence on the broker: a retained topic that says a
// core holds the services' client id. The serving core sets it at each
// connection and clears it as its stop ends; its client's last will clears
// it when the connection ends otherwise (killed, cut, taken over). The lock
// (models/serving_lock.h) can pass to the next core while the one before
// still serves: it lost the lock's database session, not its process, and
// answers its waits in its stop's grace. So a core that has taken the lock
// connects only once the presence is clear, or once the grace of the one
// before is surely over.
//
// The presence functions run on the client's threads or the main thread.
// AwaitPredecessorGone blocks the main thread; its probe connection (client
// id "core_successor", which the shipped broker keeps for the account
// "core") is its own and closed before it returns.

#include <chrono>
#include <string>

#include "core/startup/run_mode.h"
#include "shared/mqtt_client/client.h"

namespace core::startup {

// The services client's will: the presence cleared.
mqtt_client::LastWill PresenceWill();
// Sets and clears the presence, logging WARNING when the broker did not take it.
void AnnouncePresence(mqtt_client::Client& client);
void ClearPresence(mqtt_client::Client& client);

// Returns at once when the broker holds no presence. Else logs NOTICE that
// it waits for the core before to leave the broker, and returns once it has
// (NOTICE) or after the longest the one before may take: noticing that the
// lock is lost within `lockConnectTimeout`, then its grace (WARNING, it goes
// on). A broker that cannot be asked is logged (WARNING) and not waited
// for: the services connection tells what it is.
void AwaitPredecessorGone(const BrokerLogin& broker, std::chrono::seconds lockConnectTimeout);

}  // namespace core::startup
