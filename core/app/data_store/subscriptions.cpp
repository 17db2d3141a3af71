/*
 * Holds the table of topic filters the live store listens to and turns it into broker
 * subscriptions. An init call walks the table once per wave, keeps the rows the running mode wants
 * and posts one task per row to the client's control tasks, so the broker's answers are awaited
 * there and not in the calling thread. The table is constant and has static storage, which lets
 * the posted tasks refer to its rows.
 */
#include "core/app/data_store/subscriptions.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/intake.h"
#include "core/app/data_store/press_mode_triggers.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

enum class Wave { kFirst, kAfterPause };
enum class Modes { kStandaloneAndCloud, kCloud, kEvery };

using Handler = void (*)(mqtt_client::Client&, const mqtt_client::Delivery&);
using DirectHandler = void (*)(mqtt_client::Client&, mqtt_client::Delivery&&);

// One of `handler` (queued delivery) and `direct` (on the network thread).
struct Subscription {
  std::string_view filter;
  int qos;
  Handler handler;
  DirectHandler direct;
  Wave wave;
  Modes modes;  // which modes take it in
  const char* group = "";  // filters of one group are delivered in one order
};

void helloReceived(mqtt_client::Client&, const mqtt_client::Delivery& message) { GatewayHelloReceived(message); }

const Subscription kSubscriptions[] = {
    {"gateways/+", 1, helloReceived, nullptr, Wave::kFirst, Modes::kCloud},
    {"gateways/+/press_mode_request/+", 1, PressModeRequestReceived, nullptr, Wave::kFirst, Modes::kCloud, "press_mode"},
    {"gateways/+/press_mode_request", 1, PressModeRequestReceived, nullptr, Wave::kFirst, Modes::kCloud, "press_mode"},
    {"gateways/+/tools/+", 0, nullptr, ToolPacketReceived, Wave::kFirst, Modes::kEvery},
    {"gateways/+/tools/+/config", 1, ToolConfigReceived, nullptr, Wave::kFirst, Modes::kStandaloneAndCloud},
    {"gateways/+/tools/+/sensors/+", 0, nullptr, SensorPacketReceived, Wave::kAfterPause, Modes::kStandaloneAndCloud},
    {"gateways/+/sensors/+/config", 1, SensorConfigReceived, nullptr, Wave::kAfterPause, Modes::kStandaloneAndCloud},
};

constexpr auto kPause = std::chrono::seconds(2);

// In slim mode only kEvery rows pass, whatever config::Mode says; otherwise a kCloud row needs
// cloud mode and the remaining rows pass.
bool wanted(const Subscription& s, bool slim) {
  if (slim) return s.modes == Modes::kEvery;
  return s.modes != Modes::kCloud || config::Mode.Cloud();
}

void subscribeWave(mqtt_client::Client& client, Wave wave, bool slim) {
  for (const auto& s : kSubscriptions) {
    if (s.wave != wave || !wanted(s, slim)) continue;
    // `s` is a row of the static table, so the reference outlives this loop; `client` is captured
    // by reference too and must live until the task has run.
    client.ControlTasks().Post([&client, &s] {
      const std::string filter(s.filter);
      auto st = s.direct ? client.SubscribeDirect(filter, s.qos, s.direct) : client.Subscribe(filter, s.qos, s.handler, s.group);
      if (st) return;
      // A connection lost meanwhile (a stop, a broker gone) is no refusal:
      // the next connection subscribes again.
      if (!client.IsConnected()) {
        log::Warning("Could not subscribe to {}: {}", s.filter, st.message());
        return;
      }
      log::Fatal("Could not subscribe to {}: {}", s.filter, st.message());
    });
  }
}

}  // namespace

void InitEventStore(mqtt_client::Client& client) {
  subscribeWave(client, Wave::kFirst, false);
  // The first wave is only queued at this point, so the end of the pause does not prove that its
  // subscriptions were answered.
  std::this_thread::sleep_for(kPause);
  subscribeWave(client, Wave::kAfterPause, false);
}

// One wave is enough: the only kEvery row, the tool packets, is in kFirst.
void InitSlimEventStore(mqtt_client::Client& client) { subscribeWave(client, Wave::kFirst, true); }

}  // namespace core::data_store
