#pragma once
// Runs `core` in one operating mode until SIGINT or SIGTERM, or until the
// installation's lock is lost (termination.h): opens the broker connection,
// waits for the first connect handler, runs the mode's first-connection
// steps, waits for the signal and shuts down. From the signal on a lost
// connection is not made again: the next `core`, started while this one
// stops, waits for its end (the installation's lock, models/serving_lock.h)
// or, holding the lock already, for it to leave the broker (presence.h), and
// then keeps the client id. Running requests, those waiting for gateways
// among them, get a grace to finish (stop_grace.h); then the process's stop
// (helpers/process_stop.h) cuts what still waits, so device switching under
// way does not hold the exit up.
//
// Called once, by the main thread, after the boot steps. The connection's
// client is owned here and goes when the mode ends.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::startup {

struct BrokerLogin {
  std::string address;
  std::string username;
  std::string password;
};

// Ok after an orderly shutdown ("Core services terminating."); the error
// "No MQTT connection" when the first connection failed.
Status RunMode(std::string_view modeName, const BrokerLogin& broker);

}  // namespace core::startup
