// The stress test against the real broker: devices and their relays in the
// live store, the gateway services' stand-in answering the "kyv" reads
// through the relay gateway, and a reader that sees the result topics and
// the busy markers.
#include "core/app/jobs/stress_test.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"
#include "core/app/models/activity.h"
#include "core/config/config.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using broadcasts::test::NextMac;
using Json = nlohmann::json;
using simulator::Script;

// Runs the job in cloud mode and gives a case its building blocks: gateway(), sensorVia() and
// toolVia() put live devices behind a relay, pass() runs the job to its end, and readsOf() and
// result() show what the service was asked and what was published.
class StressTestTest : public broadcasts::test::GatewayServicesTest {
 protected:
  void SetUp() override {
    GatewayServicesTest::SetUp();
    if (HasFatalFailure()) return;
    config::Mode = *config::mode::Parse("cloud");
    // Scripts, requests and messages of earlier cases would otherwise spoil the counts.
    services_->Reset();
    env().messages.Clear();
  }

  // A connected gateway with a location.
  std::string gateway() {
    std::string gw = NextMac();
    data_store::StoreGatewayLocation(gw, 7);
    data_store::GatewayHelloReceived({.topic = "gateways/" + gw, .payload = R"({"Connected":"yes"})"});
    return gw;
  }

  std::string sensorVia(const std::string& gw) {
    models::Sensor s;
    s.macAddress = NextMac();
    s.toolIdentifier = NextMac();
    data_store::StoreSensor(s);
    // This entry is what lets the job find a gateway for the sensor; one stored without it is
    // skipped after the attempts.
    data_store::PutRelayGateway(s.macAddress, gw, -60);
    return s.macAddress;
  }

  // A serial number of 0, isVirtual, or an address starting with 11:11:11 each gives a tool the
  // job must pass over.
  std::string toolVia(const std::string& gw, uint32_t serial, bool isVirtual = false, std::string mac = NextMac()) {
    models::Tool t;
    t.macAddress = mac;
    t.serialNumber = serial;
    t.isVirtual = isVirtual;
    data_store::StoreTool(t);
    data_store::PutRelayGateway(t.macAddress, gw, -60);
    return t.macAddress;
  }

  // Picks requests by the device's own resource, such as "sensor/" and its address, because one
  // pass reads several devices.
  std::vector<simulator::ServiceRequest> readsOf(const std::string& resource) {
    std::vector<simulator::ServiceRequest> out;
    for (auto& r : services_->Requests())
      if (r.resource == resource) out.push_back(r);
    return out;
  }

  // Waits for the device's result on both topics and gives it.
  Json result(const std::string& device, const std::string& status, seconds limit = 30s) {
    const std::string topic = "ts/stresstest/" + device + "/" + status;
    EXPECT_TRUE(env().messages.WaitOn(topic, 1, limit)) << "nothing on " << topic << ", only on "
                                                        << ::testing::PrintToString(env().messages.TopicsUnder("ts/stresstest/" + device));
    auto payloads = env().messages.Payloads(topic);
    // The failed wait above does not end the function, so the empty list is caught here before
    // back() is called on it.
    if (payloads.empty()) return Json();
    auto second = env().messages.Payloads("ts/stresstest2/" + status);
    // Searched for rather than expected last, because all devices with the same status share this
    // topic.
    EXPECT_NE(std::find(second.begin(), second.end(), payloads.back()), second.end())
        << "the same record on ts/stresstest2/" << status;
    for (const auto& d : env().messages.On(topic)) EXPECT_FALSE(d.retained);
    return Json::parse(payloads.back());
  }

  // A read marks its gateway busy, so the next device through it waits
  // until that read has ended: the attempts outlast the time-out.
  static StressTestJob::Options quick(int gatewayAttempts = 200) {
    // 200 attempts 50 ms apart last about 10 s, twice the 5 s time-out, so a device behind one
    // silent read still gets its turn.
    return {.requestTimeoutSeconds = 5, .gatewayAttempts = gatewayAttempts, .attemptPause = 50ms, .devicePause = 10ms};
  }

  // One pass; returns once its reads have ended and their messages arrived.
  void pass(int gatewayAttempts = 200) {
    {
      // The inner scope is needed: the job's destructor lets running reads end and joins the pool,
      // so no read is under way after the closing brace.
      StressTestJob job(quick(gatewayAttempts));
      job.Perform();
    }
    env().Flush();
  }
};

// Five devices share one gateway. The sensor and the radio tool must be read; the other three
// tools each miss one condition, being virtual, having serial number 0 or having an address that
// starts with 11:11:11.
TEST_F(StressTestTest, EachSensorAndRadioToolIsReadThroughItsGatewayAndTimed) {
  const std::string gw = gateway();
  const std::string sensor = sensorVia(gw);
  const std::string radioTool = toolVia(gw, 4711);
  const std::string virtualTool = toolVia(gw, 4712, true);
  const std::string stubTool = toolVia(gw, 0);
  // The fixed part has 15 characters, and substr(15, 2) takes the last two digits of a fresh
  // address, which gives a full address of 17.
  const std::string testTool = toolVia(gw, 4713, false, "11:11:11:00:00:" + NextMac().substr(15, 2));
  // Gives `elapsed` a lower bound to check; an immediate answer could round down to 0 ms.
  services_->On("kyv", "readConfig", Script{.delay = 50ms});
  pass();

  for (const auto& [device, resource] :
       {std::pair{sensor, "sensor/" + sensor}, std::pair{radioTool, "tool/" + radioTool}}) {
    auto reads = readsOf(resource);
    ASSERT_EQ(reads.size(), 1u) << resource;
    EXPECT_EQ(reads[0].service, "kyv");
    EXPECT_EQ(reads[0].action, "readConfig");
    EXPECT_EQ(reads[0].gateway, gw) << "through the relay gateway";
    EXPECT_TRUE(reads[0].body.contains("DateChanged")) << reads[0].payload;

    const Json record = result(device, "ok");
    const std::string text = env().messages.Payloads("ts/stresstest/" + device + "/ok").back();
    // nlohmann::json keeps object keys sorted, so `elapsed` comes second although it is added
    // last.
    EXPECT_TRUE(text.starts_with("{\"device\":\"" + device + "\",\"elapsed\":")) << "keys in alphabetical order: " << text;
    EXPECT_EQ(record["gateway"], gw);
    EXPECT_EQ(record["status"], "ok");
    EXPECT_EQ(record["successful"], 1);
    EXPECT_TRUE(record["elapsed"].is_number_integer());
    EXPECT_GE(record["elapsed"].get<int64_t>(), 50) << "the reply's delay is in it";

    // The busy marker was held for the read and cleared after it.
    const std::string kind = resource.starts_with("sensor") ? "sensors" : "tools";
    const std::string marker = "gateways/" + gw + "/activity/" + kind + "/" + device;
    auto markers = env().messages.Payloads(marker);
    // Exactly two messages: the activity when the read begins and the empty payload when its
    // marker is released.
    ASSERT_EQ(markers.size(), 2u) << marker;
    EXPECT_EQ(Json::parse(markers[0])["name"], "reading");
    EXPECT_EQ(Json::parse(markers[0])["userID"], 0);
    EXPECT_EQ(markers[1], "") << "cleared";
    EXPECT_FALSE(data_store::GatewayBusy(gw));
  }
  for (const auto& tool : {virtualTool, stubTool, testTool}) {
    EXPECT_TRUE(readsOf("tool/" + tool).empty()) << tool << " has no radio module of its own";
    EXPECT_TRUE(env().messages.TopicsUnder("ts/stresstest/" + tool).empty());
  }
}

// Each row scripts the answer for one sensor and gives the expected status, success flag and least
// time. A plain status word from the service is passed on even when it is a failure, and a missing
// or unreadable reply becomes "_error". The silent row has to use up the whole time-out of 5 s,
// hence its 5000 ms.
TEST_F(StressTestTest, EveryOutcomeOfTheReadIsAResult) {
  struct Case {
    const char* name;
    Script script;
    const char* status;
    int successful;
    int64_t minElapsed;
  };
  const Case cases[] = {
      {"ok", {}, "ok", 1, 0},
      {"busy service", {.status = "err_kyv_busy"}, "err_kyv_busy", 0, 0},
      {"other failure", {.status = "err_not_found"}, "err_not_found", 0, 0},
      {"no reply in time", {.silent = true}, "_error", 0, 5000},
      {"reply that is no envelope", {.rawReply = "not json"}, "_error", 0, 0},
      {"status that is no topic level", {.status = "a/b/#"}, "_invalid", 0, 0},
  };
  const std::string gw = gateway();
  std::vector<std::string> sensors;
  for (const Case& c : cases) {
    sensors.push_back(sensorVia(gw));
    // The script is tied to this sensor's resource, so six sensors get six different answers
    // within one pass.
    services_->On("kyv", "readConfig", c.script, "sensor/" + sensors.back());
  }
  pass();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json record = result(sensors[i], c.status);
    EXPECT_EQ(record["status"], c.status) << c.name;
    EXPECT_EQ(record["successful"], c.successful) << c.name;
    EXPECT_GE(record["elapsed"].get<int64_t>(), c.minElapsed) << c.name;
    // The closing slash limits the search to topics below this device; a single one shows that its
    // read ended in one status only.
    EXPECT_TRUE(env().messages.TopicsUnder("ts/stresstest/" + sensors[i] + "/").size() == 1) << c.name;
  }
}

// The marker sits on another gateway, so gw still counts as free and is chosen, while the read's
// own attempt to mark the sensor is refused.
TEST_F(StressTestTest, AMarkerOfAnotherOperationIsLeftInPlace) {
  const std::string gw = gateway(), other = gateway();
  const std::string sensor = sensorVia(gw);
  const auto configuring = models::MakeActivity("configuring", 42, "web");
  ASSERT_TRUE(broadcasts::SetSensorActivity(other, sensor, configuring));
  pass();
  EXPECT_EQ(result(sensor, "ok")["successful"], 1) << "the read goes ahead";
  // Trying to set the marker again is the probe: success would mean that the stress test had
  // removed it.
  EXPECT_FALSE(broadcasts::SetSensorActivity(other, sensor, configuring)) << "the other marker is still held";
  EXPECT_TRUE(env().messages.TopicsUnder("gateways/" + other + "/activity/sensors/" + sensor).size() == 1)
      << "published once by its owner, never cleared by the stress test";
  // Released by hand, so that the marker does not stay behind for later cases.
  broadcasts::RemoveSensorActivity(other, sensor);
}

// Covers two ways to have no usable gateway: the relay of `waiting` is kept busy by another tool's
// marker, and `unrelayed` has no relay at all.
TEST_F(StressTestTest, ADeviceWhoseGatewaysAreBusyIsSkippedAfterTheAttempts) {
  const std::string busy = gateway();
  const std::string waiting = sensorVia(busy);
  const std::string holder = NextMac();
  ASSERT_TRUE(broadcasts::SetToolActivity(busy, holder, models::MakeActivity("activating", 1, "")));
  const std::string unrelayed = NextMac();
  data_store::StoreSensor([&] {
    models::Sensor s;
    s.macAddress = unrelayed;
    return s;
  }());
  // 3 attempts 50 ms apart give up on a device after about 150 ms instead of 10 s.
  pass(3);
  EXPECT_TRUE(env().log.WaitFor("Could not find gateway to stresstest " + waiting));
  EXPECT_TRUE(env().log.WaitFor("Could not find gateway to stresstest " + unrelayed));
  EXPECT_TRUE(readsOf("sensor/" + waiting).empty());
  EXPECT_TRUE(env().messages.TopicsUnder("ts/stresstest/" + waiting).empty());

  broadcasts::RemoveToolActivity(busy, holder);
  // A skip is not remembered: with the marker gone, the next pass reads the same sensor.
  pass();
  EXPECT_EQ(result(waiting, "ok")["gateway"], busy) << "read once the gateway is free";
}

TEST_F(StressTestTest, InterruptEndsTheWaitForAGateway) {
  const std::string busy = gateway();
  const std::string waiting = sensorVia(busy);
  const std::string holder = NextMac();
  ASSERT_TRUE(broadcasts::SetToolActivity(busy, holder, models::MakeActivity("activating", 1, "")));
  // 100000 attempts 50 ms apart would wait for about 83 minutes, so the join below returns soon
  // only because Interrupt ended the wait.
  StressTestJob job(quick(100000));
  std::thread pass([&] { job.Perform(); });
  std::this_thread::sleep_for(200ms);  // somewhere in the wait; any point will do
  job.Interrupt();
  pass.join();
  // Released only after the join; earlier, the pass could find the gateway free and read the
  // sensor after all.
  broadcasts::RemoveToolActivity(busy, holder);
  EXPECT_TRUE(readsOf("sensor/" + waiting).empty());
}

}  // namespace
}  // namespace core::jobs
