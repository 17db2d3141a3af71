/*
 * Builds one live store for the whole test program and gives tests ways to wait for what it does.
 * Live() connects two clients to the test broker, one feeding the store and one playing the
 * gateway; what a test publishes through the second comes back through the store's listeners into
 * the recorders, where the waiting helpers look for it. The log hook, the test's sites and the
 * listeners are installed before the clients connect, so the first packet already finds them.
 */
#include "core/app/data_store/testing/live_store.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/app/data_store/listeners.h"
#include "core/app/data_store/site_source.h"
#include "core/app/data_store/subscriptions.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::data_store::test {
namespace {

void registerListeners(LiveStore& s) {
  AddToolEventListener(kToolReceived, [&s](const models::Tool& t) { s.tools.Add(t); });
  AddSensorEventListener([&s](const models::Sensor& x) {
    // The hold comes before the recorder, so a blocked sensor's record stays out of `sensors`, and
    // out of WaitForSensor's sight, until Release.
    s.sensorHold.Pass(x.macAddress);
    s.sensors.Add(x);
  });
  AddToolConfigEventListener(kToolConfigReceived, [&s](const models::ToolConfig& c) { s.toolConfigs.Add(c); });
  AddSensorConfigEventListener(kSensorConfigReceived,
                               [&s](const models::SensorConfig& c) { s.sensorConfigs.Add(c); });
  AddPressModeTriggerListener(
      [&s](const std::optional<models::Tool>& tool, const PressModeTrigger& t) { s.triggers.Add({tool, t}); });
}

void useSites(const LiveStore& s) {
  SiteSource sites;
  sites.gatewayLocation = [gw = s.knownGateway, other = s.otherGateway](
                              const std::string& id) -> Result<std::optional<uint64_t>> {
    if (id == gw || id == other) return std::optional<uint64_t>{LiveStore::kKnownLocation};
    // An unknown gateway is a successful answer with an empty optional, not an error; both
    // registered ones share location 7.
    return std::optional<uint64_t>{};
  };
  sites.gatewayLocations = [gw = s.knownGateway,
                            other = s.otherGateway]() -> Result<std::vector<std::pair<std::string, uint64_t>>> {
    return std::vector<std::pair<std::string, uint64_t>>{{gw, LiveStore::kKnownLocation},
                                                         {other, LiveStore::kKnownLocation}};
  };
  sites.couplerRegistered = [c = s.knownCoupler](const std::string& id) -> Result<bool> { return id == c; };
  SetSiteSource(std::move(sites));
}

// The subscriptions after the pause complete in tasks: publish until the
// store has taken a packet of each kind.
bool subscribed(LiveStore& s) {
  const std::string sensor = NextMac();
  const std::string config = NextMac();
  // The packets go out unretained, so one sent before its subscription stands is lost and has to
  // be sent again.
  for (int i = 0; i < 100; ++i) {
    s.Publish("gateways/local/tools/00:00:00:00:00:00/sensors/" + sensor, "{}");
    s.Publish("gateways/local/sensors/" + config + "/config", "{}");
    // A limit of 0s makes WaitUntil a single look at the records; the pacing comes from the sleep
    // below, about 10 s over 100 rounds.
    auto seenSensor = s.sensors.WaitUntil([&](const auto& all) { return !all.empty(); }, 0s);
    auto seenConfig = s.sensorConfigs.WaitUntil([&](const auto& all) { return !all.empty(); }, 0s);
    if (seenSensor && seenConfig) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

LiveStore* connect() {
  auto* s = new LiveStore;  // lives as long as the test program
  log::SetupLogger("debug", [s](std::string_view line) { s->log.Add(std::string(line)); });
  config::Mode = *config::mode::Parse("cloud");
  s->knownGateway = core::test::UniqueName("gw");
  s->knownCoupler = core::test::UniqueName("coupler");
  s->otherGateway = core::test::UniqueName("gw-other");
  useSites(*s);
  registerListeners(*s);
  const std::string address = *core::test::BrokerAddress();
  s->core = core::test::ConnectClient(address, core::test::UniqueName("store"));
  s->gateway = core::test::ConnectClient(address, core::test::UniqueName("gateway"));
  if (!s->core || !s->gateway) return nullptr;
  auto seen = s->gateway->Subscribe("gateways/+/press_mode_request/#", 1,
                                    [s](mqtt_client::Client&, const mqtt_client::Delivery& d) {
                                      s->pressModeRequests.Add(d);
                                    });
  if (!seen) return nullptr;
  InitEventStore(*s->core);
  return subscribed(*s) ? s : nullptr;
}

}  // namespace

void LiveStore::Publish(const std::string& topic, const std::string& payload, bool retained) {
  auto st = gateway->Publish(topic, payload, 0, retained);
  ASSERT_TRUE(st.ok()) << st.message();
}

template <typename T>
bool waitCalls(Recorder<T>& r, const std::string& mac, std::size_t n) {
  return r.WaitUntil([&](const std::vector<T>& all) { return CountFor(all, mac) >= n; });
}

bool LiveStore::WaitForTool(const std::string& mac, std::size_t n) { return waitCalls(tools, mac, n); }
bool LiveStore::WaitForSensor(const std::string& mac, std::size_t n) { return waitCalls(sensors, mac, n); }

// `from` leaves out lines logged before the test's own step: with a LogMark() of 40 the search
// starts at lines[40], the first line added after the mark.
bool LiveStore::WaitForLog(const std::string& text, std::size_t from) {
  return log.WaitUntil([&](const std::vector<std::string>& lines) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t LiveStore::LogMark() { return log.Items().size(); }

bool Eventually(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Hold::Block(const std::string& mac) {
  std::lock_guard lock(mu_);
  blocked_.push_back(mac);
}

void Hold::Release(const std::string& mac) {
  std::lock_guard lock(mu_);
  // std::erase drops every equal entry, so one Release undoes any number of Block calls for the
  // same device.
  std::erase(blocked_, mac);
  changed_.notify_all();
}

void Hold::Pass(const std::string& mac) {
  std::unique_lock lock(mu_);
  auto isBlocked = [&] { return std::find(blocked_.begin(), blocked_.end(), mac) != blocked_.end(); };
  if (!isBlocked()) return;
  held_.push_back(mac);
  // Wakes WaitHeld, which shares changed_ with the wait below. That wait lets go of mu_ while it
  // sleeps; otherwise Release could never take the lock to unblock this call.
  changed_.notify_all();
  changed_.wait(lock, [&] { return !isBlocked(); });
  std::erase(held_, mac);
}

bool Hold::WaitHeld(const std::string& mac) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] { return std::find(held_.begin(), held_.end(), mac) != held_.end(); });
}

LiveStore* Live() {
  // The static initialiser runs connect() once, even when it fails: the null is kept, and later
  // tests fail at once instead of connecting again.
  static LiveStore* live = connect();
  return live;
}

void LiveStoreTest::SetUp() {
  // The broker check has to come first, since connect() dereferences the broker address.
  KYV_REQUIRE_BROKER();
  live_ = Live();
  ASSERT_NE(live_, nullptr) << "the live store could not subscribe on the test broker";
}

std::string NextMac() {
  static std::atomic<unsigned> n{0};
  unsigned v = ++n;
  // The counter's low 24 bits fill the last three bytes: the first call gives AA:BB:00:00:00:01,
  // the 258th (0x102) AA:BB:00:00:01:02. Addresses repeat after 2^24 calls.
  return fmt::format("AA:BB:00:{:02X}:{:02X}:{:02X}", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

}  // namespace core::data_store::test
