#pragma once
// The key switch on the gateway (standalone and slim mode). Its input
// `evt2/gpio/in/0` ({"value": bool}) arms the log-in listener at every
// report of true; any change of the value ends press modes: standalone ends
// every local one (no device is switched), slim asks the cloud installation
// to end every press mode of this gateway. Once armed, the next tool packet
// with action "LogInActive" starts a press mode for its tool ("keyswitch",
// user 0) and disarms the listener.
//
// Threads: the input's messages are evaluated one at a time, in arrival
// order, on the client's delivery of that filter. CheckLoginActive runs in
// the live store's packet tasks; it tests and disarms in one atomic step,
// and the press mode it starts runs on a timer worker. StartMQTTJobs and
// StopMQTTJobs are called by the connect and connection-lost handlers; the
// one listener they share sits under a leaf lock.

#include <atomic>

#include "core/app/models/device.h"
#include "shared/mqtt_client/client.h"

namespace core::jobs {

inline constexpr const char* kKeySwitchTopic = "evt2/gpio/in/0";

// Armed by every report of true; disarmed by the log-in packet it lets through.
inline std::atomic<bool> KeySwitchListens{false};

class KeySwitchJob {
 public:
  // Subscribes the input with QoS 1; a failure is logged at ERROR.
  void Start();
  // Unsubscribes while the connection is open.
  void Stop();
  // The input's message handler.
  static void onKeySwitchToggle(mqtt_client::Client& client, const mqtt_client::Delivery& message);
};

// The tool-packet listener under "toolReceived".
void CheckLoginActive(const models::Tool& tool);

// A connect step: a new key-switch listener replaces the running one.
void StartMQTTJobs(mqtt_client::Client& client);
// After a lost connection: stops the listener when one runs.
void StopMQTTJobs();

}  // namespace core::jobs
