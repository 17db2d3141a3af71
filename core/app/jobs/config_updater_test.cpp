// The configuration updater against the real broker: the gateway services'
// stand-in answers (or not) the "kyv" reads, the live store holds the
// devices. The store is process-wide, so every test makes the devices of
// the tests before it stale first.

#include "core/app/jobs/config_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/chrono.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/relays.h"
#include "core/app/helpers/timestamp.h"
#include "core/app/models/key_switch.h"
#include "core/config/config.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using broadcasts::test::NextMac;
using simulator::Script;

// Flooring to whole seconds keeps a fraction out of the text. secondsAgo(120) gives the UTC time
// two minutes back, ending in "Z".
std::string secondsAgo(int s) { return fmt::format("{:%FT%TZ}", floor<seconds>(system_clock::now() - seconds(s))); }

class ConfigUpdaterTest : public broadcasts::test::BroadcastTest {
 protected:
  void SetUp() override {
    BroadcastTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before env() is used.
    if (HasFatalFailure()) return;
    services_ = simulator::ProgramGatewayServices(env().broker.Address(), "core_services");
    ASSERT_NE(services_, nullptr) << "the gateway services' stand-in did not start";
    // In standalone mode the recorded requests carry an empty gateway, which the strings compared
    // below rely on. The cloud test overrides the mode itself.
    config::Mode = *config::mode::Parse("standalone");
    models::KeySwitchActive = false;
    freshStart();
  }
  void TearDown() override {
    // Both globals outlive the fixture, and TearDown runs after a failed assertion too. A key
    // switch left on would cancel the runs of later tests.
    models::KeySwitchActive = false;
    config::Mode = config::mode();
  }

  // No device of an earlier test or case is due any more; no request recorded.
  void freshStart() {
    // The loop works on copies, so each aged record has to be stored again to take effect. An hour
    // is well past the 120 s that the tests already count as stale.
    for (auto s : data_store::AllSensors()) {
      s.timestamp = secondsAgo(3600);
      data_store::StoreSensor(s);
    }
    for (auto t : data_store::AllTools()) {
      t.timestamp = secondsAgo(3600);
      data_store::StoreTool(t);
    }
    services_->Reset();
  }

  // Stores a sensor last heard `age` seconds ago and returns its address, by which the assertions
  // recognise it. 0 makes it live, 120 stale.
  static std::string sensor(int age = 0) {
    models::Sensor s;
    s.macAddress = NextMac();
    s.serialNumber = 7;
    s.timestamp = secondsAgo(age);
    data_store::StoreSensor(s);
    return s.macAddress;
  }
  // The defaults describe a real, live tool that is due. Serial number 0 or isVirtual turns it
  // into one the job has to pass over.
  static std::string tool(uint32_t serial = 1000, bool isVirtual = false, bool isBackup = false) {
    models::Tool t;
    t.macAddress = NextMac();
    t.serialNumber = serial;
    t.isVirtual = isVirtual;
    t.isBackup = isBackup;
    t.timestamp = helpers::ISO8601Date();
    data_store::StoreTool(t);
    return t.macAddress;
  }
  // The device as the read's resource names it, per read in arrival order.
  std::vector<std::string> reads() {
    // Each entry is gateway, resource and action. With an empty gateway it begins with a space, as
    // in " sensor/<mac> readConfig", hence the leading space in the searches below.
    std::vector<std::string> out;
    for (const auto& r : services_->Requests()) out.push_back(r.gateway + " " + r.resource + " " + r.action);
    return out;
  }
  // Builds the strings reads() would return for these devices, in the order given; a direct
  // comparison therefore checks the order as well.
  static std::vector<std::string> expected(const std::vector<std::string>& macs, const std::string& kind,
                                           const std::string& gateway = "") {
    std::vector<std::string> out;
    for (const auto& m : macs) {
      out.push_back(gateway + " " + kind + "/" + m + (kind == "sensor" ? " readConfig" : " readFullConfig"));
    }
    return out;
  }
  // Takes both lists by value to sort them, because the order in which the store lists its devices
  // is not under test.
  static void sortedEq(std::vector<std::string> got, std::vector<std::string> want) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  bool logged(const std::string& text) { return env().log.Count(text) > 0; }

  simulator::GatewayServices& services() { return *services_; }

 private:
  simulator::GatewayServices* services_ = nullptr;
};

// In the second case three failed reads leave 5 - 3 = 2, so one of the three tools stays unread.
// If failures were free, all three would be read.
TEST_F(ConfigUpdaterTest, AtMostFiveReadsSensorsFirstFailuresCounted) {
  const Script failing{.status = "error", .body = {{"errors", "radio lost"}}};
  struct Case {
    const char* name;
    int sensors;
    int tools;
    bool sensorsFail;
    int sensorReads;
    int toolReads;
  };
  const Case cases[] = {
      {"six sensors: five read, no tool", 6, 2, false, 5, 0},
      {"three failing sensors, then two tools", 3, 3, true, 3, 2},
      {"tools only", 0, 2, false, 0, 2},
  };
  for (const auto& c : cases) {
    freshStart();
    SCOPED_TRACE(c.name);
    std::vector<std::string> sensors, tools;
    for (int i = 0; i < c.sensors; ++i) sensors.push_back(sensor());
    for (int i = 0; i < c.tools; ++i) tools.push_back(tool());
    if (c.sensorsFail) services().On("kyv", "readConfig", failing);
    ConfigUpdaterJob().Perform();
    auto got = reads();
    const auto sensorReads = std::count_if(got.begin(), got.end(), [](auto& r) { return r.find(" sensor/") == 0; });
    const auto toolReads = std::count_if(got.begin(), got.end(), [](auto& r) { return r.find(" tool/") == 0; });
    EXPECT_EQ(sensorReads, c.sensorReads);
    EXPECT_EQ(toolReads, c.toolReads);
    // Sensors before tools.
    EXPECT_TRUE(std::is_partitioned(got.begin(), got.end(), [](auto& r) { return r.find(" sensor/") == 0; }));
    // Which five of the six sensors are read is left open; each request only has to name a device
    // of this case.
    for (const auto& r : got) {
      auto wanted = r.find(" sensor/") == 0 ? sensors : tools;
      EXPECT_TRUE(std::any_of(wanted.begin(), wanted.end(), [&](auto& m) { return r.find(m) != std::string::npos; }))
          << r;
    }
    if (c.sensorsFail) {
      for (const auto& s : sensors) EXPECT_TRUE(logged("Could not refresh sensor '" + s + "' config: ")) << s;
    }
    // A marker can be set only while no other is held, so a successful probe shows that the run
    // released its own, after failed reads too. The probe is then removed again.
    for (const auto& s : sensors) {
      EXPECT_TRUE(broadcasts::SetSensorActivity(std::string(), s, models::Activity{.name = "probe"})) << "marker left";
      broadcasts::RemoveSensorActivity(std::string(), s);
    }
  }
}

// One device stands for each reason to be passed over: stale, already configured, without serial
// number, virtual, or a mere stub. One sensor and one tool remain due.
TEST_F(ConfigUpdaterTest, OnlyLiveDevicesWithoutAConfigurationAreRead) {
  const std::string due = sensor();
  const std::string stale = sensor(120);
  const std::string configured = sensor();
  // The configuration goes in through the handler of the gateways' topic, as in operation, and is
  // then polled for up to 10 s until the store reports it.
  data_store::SensorConfigReceived(*env().core,
                                   mqtt_client::Delivery{.topic = "gateways/local/sensors/" + configured + "/config",
                                                         .payload = R"({"SerialNumber":7})"});
  const auto end = steady_clock::now() + 10s;
  while (!data_store::SensorConfigStored(configured) && steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Without this stop, a configuration that never arrived would show up below as a puzzling extra
  // read.
  ASSERT_TRUE(data_store::SensorConfigStored(configured));
  const std::string realTool = tool();
  tool(0);                // known only from its sensors
  tool(0, false, true);   // a backup without serial number
  tool(1000, true);       // virtual
  data_store::StubTool(NextMac());

  ConfigUpdaterJob().Perform();
  sortedEq(reads(), {" sensor/" + due + " readConfig", " tool/" + realTool + " readFullConfig"});
}

TEST_F(ConfigUpdaterTest, ABusyDeviceCountsAsAFailedRead) {
  std::vector<std::string> sensors;
  for (int i = 0; i < 5; ++i) sensors.push_back(sensor());
  // Taken before the run, so the job's own attempt to mark this sensor is refused and no request
  // goes out for it.
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), sensors[0], models::Activity{.name = "configuring"}));
  const std::string t = tool();
  ConfigUpdaterJob().Perform();
  broadcasts::RemoveSensorActivity(std::string(), sensors[0]);
  auto got = reads();
  EXPECT_EQ(got.size(), 4u) << "four reads and the busy one make five";
  EXPECT_EQ(std::count(got.begin(), got.end(), " sensor/" + sensors[0] + " readConfig"), 0);
  // The tool would be next in line if the busy sensor had not used up the fifth read.
  EXPECT_EQ(std::count(got.begin(), got.end(), " tool/" + t + " readFullConfig"), 0);
  EXPECT_TRUE(logged("Could not refresh sensor '" + sensors[0] + "' config: sensor is busy"));
}

TEST_F(ConfigUpdaterTest, TheMarkerIsReadingWhileTheReadRuns) {
  const std::string s = sensor();
  // The delay keeps the read open while the test probes the marker. The job takes the marker
  // before it sends, so once the request has arrived the marker must be held.
  services().On("kyv", "readConfig", Script{.delay = 300ms});
  std::thread run([] { ConfigUpdaterJob().Perform(); });
  ASSERT_TRUE(services().WaitForRequests(1));
  EXPECT_FALSE(broadcasts::SetSensorActivity(std::string(), s, models::Activity{.name = "probe"}));
  run.join();
  // Flushed before the messages are examined, so that the release, an empty payload, is among
  // them.
  env().Flush();
  const auto markers = env().messages.Payloads("activity/sensors/" + s);
  ASSERT_FALSE(markers.empty());
  EXPECT_NE(markers.front().find(R"("name":"reading")"), std::string::npos) << markers.front();
  EXPECT_EQ(markers.back(), "") << "released after the read";
}

TEST_F(ConfigUpdaterTest, TheKeySwitchStopsTheRun) {
  // The cancelled first run reads none of the three, so all are still due in the second part, and
  // only the key switch can keep that run to one read.
  for (int i = 0; i < 3; ++i) sensor();
  models::KeySwitchActive = true;
  ConfigUpdaterJob().Perform();
  EXPECT_TRUE(reads().empty());
  EXPECT_TRUE(logged("Key switch is active, cancelling config updates."));

  // Turned active during the first read: no second one.
  models::KeySwitchActive = false;
  services().On("kyv", "readConfig", Script{.delay = 300ms});
  std::thread run([] { ConfigUpdaterJob().Perform(); });
  // The switch may turn only after the first request has arrived. Any earlier, the run could be
  // cancelled on entry and make no read at all.
  ASSERT_TRUE(services().WaitForRequests(1));
  models::KeySwitchActive = true;
  run.join();
  EXPECT_EQ(reads().size(), 1u);
}

TEST_F(ConfigUpdaterTest, ReadsWaitFifteenSecondsForASensorAndFiveForATool) {
  const std::string s = sensor();
  const std::string t = tool();
  std::vector<std::string> sent;
  // Wraps the real requester: each call notes its time-out and is then passed on, so both the
  // numbers and the delivered requests can be checked. `real` is held by value because the sender
  // is used after this function has returned.
  ConfigUpdaterJob([&](const std::optional<std::string>& gateway) -> cloud::RequestSender {
    return [&, real = cloud::Requester(gateway)](const std::string& service, const std::string& resource,
                                                  const std::string& action, const mqtt_api::Json& body,
                                                  int timeoutSeconds, mqtt_api::ProgressHandler onProgress) {
      sent.push_back(resource + " " + action + " " + std::to_string(timeoutSeconds));
      return real(service, resource, action, body, timeoutSeconds, std::move(onProgress));
    };
  }).Perform();
  sortedEq(sent, {"sensor/" + s + " readConfig 15", "tool/" + t + " readFullConfig 5"});
  sortedEq(reads(), {" sensor/" + s + " readConfig", " tool/" + t + " readFullConfig"});
}

// Both sensors are due and fit the limit, but only the one with a relay gateway leads to a
// request. The other fails before anything is sent, which the single expected entry and the log
// line show.
TEST_F(ConfigUpdaterTest, InCloudModeReadsGoThroughTheRelayOrFail) {
  config::Mode = *config::mode::Parse("cloud");
  const std::string relayed = sensor();
  const std::string unrelayed = sensor();
  data_store::PutRelayGateway(relayed, "gw-1", -40);
  ConfigUpdaterJob().Perform();
  EXPECT_EQ(reads(), expected({relayed}, "sensor", "gw-1"));
  EXPECT_TRUE(logged("Could not refresh sensor '" + unrelayed + "' config: no relay gateway available"));
}

}  // namespace
}  // namespace core::jobs
