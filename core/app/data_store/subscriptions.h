#pragma once
// The live store's subscriptions, made anew on every broker connection (the
// session is clean); the store's contents survive reconnections.
//
// Each subscription runs as a task on the client's pool and waits for the
// broker's answer; a refused or failed one logs the client's error at
// CRITICAL and ends the process with status 1. Called by the connect
// handler, on the client's event thread.

#include "shared/mqtt_client/client.h"

namespace core::data_store {

// Standalone and cloud: tool packets and tool configurations (cloud also
// gateway hellos and press-mode requests), then, after a pause of 2 s, sensor
// packets and sensor configurations. Returns after the pause.
void InitEventStore(mqtt_client::Client& client);
// Slim: tool packets only.
void InitSlimEventStore(mqtt_client::Client& client);

}  // namespace core::data_store
