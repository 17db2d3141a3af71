#pragma once
// What the live store's broker tests share: the store subscribed on the
// test broker in cloud mode as `core` runs it, a gateway that publishes on
// it, every record the listeners were called with, and the log.
//
// Test code only. Live() connects once per test program (the subscriptions
// take their 2 s pause then); the store's maps are process-wide, so each
// test uses devices of its own (NextMac). Recorders and the log are safe
// from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/data_store/press_mode_trigger.h"
#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "shared/mqtt_client/client.h"

namespace core::data_store::test {

using namespace std::chrono_literals;

// Every value handed to one kind of listener, in call order.
template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until `done(items)` holds; false after the limit.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& done, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(items_); });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

// Listener calls for one device can be held back, to play a slow listener.
class Hold {
 public:
  void Block(const std::string& mac);
  void Release(const std::string& mac);
  // Called by the listener: returns once `mac` is not blocked.
  void Pass(const std::string& mac);
  // Waits until a listener call for `mac` is held.
  bool WaitHeld(const std::string& mac);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> blocked_;
  std::vector<std::string> held_;
};

// Polls `holds` until it is true; false after the limit. For state that no
// listener announces (gateway hellos).
bool Eventually(const std::function<bool()>& holds, std::chrono::seconds limit = 10s);

// The records of device `mac` among `items`.
template <typename T>
std::size_t CountFor(const std::vector<T>& items, const std::string& mac, std::string T::*id = &T::macAddress) {
  std::size_t n = 0;
  for (const auto& item : items) n += (item.*id == mac);
  return n;
}

struct Trigger {
  std::optional<models::Tool> tool;
  PressModeTrigger trigger;
};

struct LiveStore {
  std::unique_ptr<mqtt_client::Client> core;     // the store's client
  std::unique_ptr<mqtt_client::Client> gateway;  // publishes as the gateways do, sees the requests
  std::string knownGateway;                      // registered, location kKnownLocation
  std::string knownCoupler;                      // a registered coupler
  std::string otherGateway;                      // registered too, for tests that need topics of their own
  Recorder<models::Tool> tools;
  Recorder<models::Sensor> sensors;
  Recorder<models::ToolConfig> toolConfigs;
  Recorder<models::SensorConfig> sensorConfigs;
  Recorder<Trigger> triggers;
  Recorder<mqtt_client::Delivery> pressModeRequests;  // as a subscriber sees them
  Recorder<std::string> log;  // every log line
  Hold sensorHold;            // holds the sensor listener

  static constexpr uint64_t kKnownLocation = 7;

  // Publishes like a gateway (QoS 0, not retained unless asked).
  void Publish(const std::string& topic, const std::string& payload, bool retained = false);
  // Waits until the listener saw `n` records of the device.
  bool WaitForTool(const std::string& mac, std::size_t n = 1);
  bool WaitForSensor(const std::string& mac, std::size_t n = 1);
  // Waits for a log line holding `text` among those logged since `from`.
  bool WaitForLog(const std::string& text, std::size_t from = 0);
  // The number of log lines so far, to pass as `from`.
  std::size_t LogMark();
};

// Connects and subscribes on first use; null when it could not.
LiveStore* Live();

// Tests on the live store: skipped without the test broker.
class LiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  LiveStore& live() { return *live_; }

 private:
  LiveStore* live_ = nullptr;
};

// A MAC address no other test of this program uses.
std::string NextMac();

}  // namespace core::data_store::test
