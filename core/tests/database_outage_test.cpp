// `core` in standalone mode under a running press mode while its database
// is away: the press-mode thresholds decide the press signal, and an
// outage must not turn them into 0. With all four set high, a sensor that
// sends the pressure alarm does not count yet; while PostgreSQL is stopped
// and after it is back, the status and the traffic light stay as they were.
// A press mode started while PostgreSQL is frozen shows and switches its
// devices without waiting for it.
// On a PostgreSQL server and a broker of its own: the tests stop or freeze
// the server, and core clears retained topics at each connection.

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/own_postgres.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kLocalStatusTopic = "gateways/local/press_mode_status";
constexpr const char* kDatabase = "postgres";
// The statement log's line of a status pass's first threshold read.
constexpr const char* kThresholdRead = R"(WHERE ("key" = $1) ORDER BY "id" LIMIT 1 alarm_count_threshold])";

class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    ASSERT_TRUE(postgres_.Start()) << postgres_.Log();
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    gateway_ = ConnectClient(broker_.Address(), UniqueName("gateway"));
    ASSERT_TRUE(gateway_);
    ASSERT_TRUE(gateway_->Subscribe(kLocalStatusTopic, 1, seen_.Handler()));
    ASSERT_NO_FATAL_FAILURE(startCore());
  }
  void TearDown() override {
    postgres_.Thaw();
    if (sensor_.joinable()) {
      sensor_.request_stop();
      sensor_.join();
    }
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  }

  // Its first start makes the schema.
  void startCore() {
    core_ = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(),
                                                             .operationMode = "standalone",
                                                             .database = postgres_.Server(),
                                                             .databaseName = kDatabase,
                                                             .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
  }

  // Straight into the table, behind core's back: core reads it as it
  // starts and at each status pass after a press mode's first.
  void setSetting(const std::string& key, const std::string& value) {
    pqxx::connection c(ConnectionString(postgres_.Server(), kDatabase));
    pqxx::nontransaction tx(c);
    tx.exec_params(R"(INSERT INTO "settings" ("key", "value", "created_at", "updated_at") VALUES ($1, $2, now(), now()))",
                   key, value);
  }

  // The tool's one sensor reports the pressure alarm twice a second, so it
  // stays alive and is folded in at every second.
  void sendAlarms() {
    sensor_ = std::jthread([this](std::stop_token stop) {
      const std::string topic = "gateways/local/tools/" + tool_ + "/sensors/" + simulator::SensorMac(prefix_, 0, 0, 0);
      for (uint64_t round = 0; !stop.stop_requested(); ++round) {
        (void)gateway_->Publish(topic, simulator::SensorPayload(prefix_, 0, 0, 0, round, {.alarm = true}), 0, false);
        std::this_thread::sleep_for(500ms);
      }
    });
  }

  // The key switch's log-in, repeated until the press mode's status shows:
  // the listener subscribes after its log line.
  void startPressMode() {
    const Json login = {{"SNr", 4713}, {"SCnt", 1},          {"name", "Press 6"}, {"batt", 3.6},  {"rssi", -50},
                        {"action", "LogInActive"}, {"MEASURE", true}, {"ACTIVE", false}, {"LOCK", false}};
    ASSERT_TRUE(Eventually([&] {
      EXPECT_TRUE(gateway_->Publish("evt2/gpio/in/0", Json{{"value", true}}.dump(), 1, false));
      EXPECT_TRUE(gateway_->Publish("gateways/local/tools/" + tool_, login.dump(), 0, false));
      return Eventually([&] { return !statuses().empty(); }, 1s);
    }, 60s)) << core_->Output();
  }

  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& d : seen_.Items())
      if (d.topic == kLocalStatusTopic && !d.payload.empty()) out.push_back(Json::parse(d.payload));
    return out;
  }
  bool anyAlarm() {
    auto all = statuses();
    return std::any_of(all.begin(), all.end(), [](const Json& s) { return s.value("hasAlarmSensor", false); });
  }

  // The states the local output service got for output `pin`, in order.
  std::vector<std::string> outputs(int pin) {
    std::vector<std::string> out;
    for (const auto& r : services_->Requests())
      if (r.gateway.empty() && r.service == "ble" && r.resource == "gpio/" + std::to_string(pin))
        out.push_back(r.action);
    return out;
  }
  bool lastIs(int pin, const std::string& state) {
    auto all = outputs(pin);
    return !all.empty() && all.back() == state;
  }

  bool activateSent() {
    const auto all = services_->Requests();
    return std::any_of(all.begin(), all.end(), [&](const simulator::ServiceRequest& r) {
      return r.gateway.empty() && r.service == "kyv" && r.action == "activate" && r.resource == "tool/" + tool_;
    });
  }
  bool activatingShown() {
    auto all = statuses();
    return std::any_of(all.begin(), all.end(), [](const Json& s) { return s.value("currentlyActivating", false); });
  }

  // Lines holding `text` from line `from` on.
  std::size_t count(const std::string& text, std::size_t from) {
    std::size_t n = 0;
    for (auto at = core_->WaitForLine(text, from, 0s); at; at = core_->WaitForLine(text, *at + 1, 0s)) ++n;
    return n;
  }
  std::size_t lines() {
    const std::string all = core_->Output();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }

  const std::string prefix_ = UniqueName("outage");
  const std::string tool_ = simulator::ToolMac(prefix_, 0, 0);
  OwnPostgres postgres_;
  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<mqtt_client::Client> gateway_;
  Inbox seen_;
  std::unique_ptr<CoreProcess> core_;
  std::jthread sensor_;
};

TEST_F(DatabaseOutage, ThePressSignalStaysAsItWasWhileTheThresholdsCannotBeRead) {
  for (const char* count : {"alarm_count_threshold", "warning_count_threshold"}) setSetting(count, "100000");
  for (const char* time : {"alarm_time_threshold", "warning_time_threshold"}) setSetting(time, "86400");
  // Read at the start: a press mode's first status is judged by them.
  core_->Signal(SIGTERM);
  ASSERT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  ASSERT_NO_FATAL_FAILURE(startCore());
  sendAlarms();
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  // Green and blue on once the devices are on: the alarm does not count.
  ASSERT_TRUE(Eventually([&] { return lastIs(0, "on") && lastIs(3, "on"); }, 60s)) << core_->Output();
  ASSERT_FALSE(anyAlarm()) << core_->Output();

  // Status passes run every 3 s, each reading the four thresholds: a dozen
  // failed reads are three passes at least, the first two published.
  const std::size_t from = lines();
  const std::size_t shownFrom = core_->Output().size();
  postgres_.Stop();
  EXPECT_TRUE(Eventually([&] { return count("Could not connect to the database", from) >= 12; }, 60s))
      << core_->Output();
  EXPECT_FALSE(anyAlarm()) << "during the outage\n" << core_->Output().substr(shownFrom);
  EXPECT_EQ(count("Could not read setting 'alarm_count_threshold'", from), 1u) << "logged once";

  ASSERT_TRUE(postgres_.Start()) << postgres_.Log();
  // Three passes' reads once it is back: two of them have published.
  const std::size_t back = lines();
  EXPECT_TRUE(Eventually([&] { return count(kThresholdRead, back) >= 3; }, 60s)) << core_->Output();
  EXPECT_TRUE(core_->WaitForLine("Setting 'alarm_count_threshold' can be read again.", from, 0s)) << core_->Output();

  EXPECT_FALSE(anyAlarm()) << "after the outage\n" << core_->Output().substr(shownFrom);
  EXPECT_TRUE(lastIs(0, "on") && lastIs(3, "on")) << core_->Output();
  const auto red = outputs(2);
  EXPECT_EQ(std::count(red.begin(), red.end(), "on"), 0) << "the red light stays off";
}

TEST_F(DatabaseOutage, APressModeStartedWhileTheDatabaseIsFrozenShowsItsStatusAndSwitchesItsDevices) {
  // The thresholds were read at the start; nothing on the way to the first
  // status and the first device waits for the database.
  ASSERT_TRUE(postgres_.Freeze()) << postgres_.Log();
  const std::size_t from = lines();
  // Well within the freeze, which lasts until both have come or this bound has passed.
  constexpr auto kBound = 20s;
  const bool listening = Eventually([&] {
    EXPECT_TRUE(gateway_->Publish("evt2/gpio/in/0", Json{{"value", true}}.dump(), 1, false));
    return core_->WaitForLine("Key switch toggled. State: true", from, 1s).has_value();
  }, kBound);
  ASSERT_TRUE(listening) << core_->Output();
  const Json login = {{"SNr", 4713}, {"SCnt", 1},          {"name", "Press 6"}, {"batt", 3.6},  {"rssi", -50},
                      {"action", "LogInActive"}, {"MEASURE", true}, {"ACTIVE", false}, {"LOCK", false}};
  const bool shown = Eventually([&] {
    EXPECT_TRUE(gateway_->Publish("gateways/local/tools/" + tool_, login.dump(), 0, false));
    return Eventually([&] { return activatingShown() && activateSent(); }, 1s);
  }, kBound);
  const bool activating = activatingShown();
  const bool activated = activateSent();
  const std::size_t thawed = lines();
  postgres_.Thaw();
  EXPECT_TRUE(shown) << "while frozen: currentlyActivating shown " << activating << ", activate sent " << activated
                     << "\n" << core_->Output();
  // Once the database answers, the loop's passes read the thresholds again.
  EXPECT_TRUE(Eventually([&] { return count(kThresholdRead, thawed) >= 1; }, 60s)) << core_->Output();
}

}  // namespace
}  // namespace core::test
