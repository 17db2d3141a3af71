#pragma once
// Forwarding of `evt2/#` and `ts/#` from core's broker to a remote broker
// under a topic prefix, configured by the setting `mqtt_proxy_broker`. At
// most one forwarder runs at a time.
//
// Start, Stop and Restart may be called from any thread but a forwarder's
// own (the start-up task and request tasks of core's client are fine); one
// lock serialises them, and Stop returns only once the forwarder's clients
// have gone, so a following Start never meets the old one on the remote
// broker. The start-up sets core's broker address (mqtt_api) and login
// (config::Env.MQTT) before the first Start.

#include "shared/result/result.h"

namespace core::mqtt_proxy {

inline constexpr const char* kInProgress = "InProgress";

// Starts a forwarder from the stored settings, unless one runs or they are
// missing or disabled.
void Start();
// Ends the running forwarder, if any.
void Stop();
// Stop, then Start: after every connection of core to its broker and after
// each change of the setting.
void Restart();

// What the settings test shows: ok while the forwarder is connected to the
// remote broker, when none is configured and when it is disabled; else the
// error ("InProgress" before the first connection, then the last connection
// or TLS set-up error).
Status ConnectionErr();

}  // namespace core::mqtt_proxy
