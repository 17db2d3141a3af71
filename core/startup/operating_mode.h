#pragma once
// The three operating modes as data: what each runs on every broker
// connection, once after the first one, and at shutdown.
//
// A later module joins a mode by adding its step to the mode's table in
// operating_mode.cpp, at its place in the order. The tables are constants;
// any thread may read them.

#include <string_view>
#include <vector>

#include "shared/mqtt_client/client.h"

namespace core::startup {

// One step of a connect handler. A task step starts on the client's task
// pool and the handler goes on at once; the others finish before the next.
struct ConnectStep {
  void (*run)(mqtt_client::Client& client);
  bool task;
};

struct OperatingMode {
  std::string_view name;          // as in the operating-mode file
  std::string_view startNotice;   // "Starting in <name> mode."
  std::vector<ConnectStep> onConnect;
  std::vector<void (*)()> afterFirstConnection;
  std::vector<void (*)()> onShutdown;  // before the services' stop line
  void (*registerListeners)() = nullptr;  // the live store's, before connecting
  // Each started in a thread of its own at the start, beside everything
  // that follows; RunMode joins them before it returns.
  std::vector<void (*)()> beside{};
};

// "slim" and "cloud" exactly; anything else is standalone.
const OperatingMode& ModeNamed(std::string_view name);

}  // namespace core::startup
