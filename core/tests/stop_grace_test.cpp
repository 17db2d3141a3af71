// `core` in cloud mode behind the shipped broker gets SIGTERM, or loses the
// database session that holds the installation's lock to the next core,
// while its requests wait for a slow gateway: sensor-configuration reads and
// an update whose write is already out. The stop's grace covers them, also
// when the next core is started during it or takes the lock meanwhile: each
// read is answered with the configuration the gateway sent, the update
// "ok", and the options the gateway's confirmation made valid are stored.

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/sensor_options.h"
#include "core/tests/support/cloud_site.h"
#include "core/tests/support/eventually.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kSlowTools = 3;
constexpr int kSensors = 10;  // per tool
// The gateway's answers come this long after its requests, the signal
// right after the last request reached it: well within the grace.
constexpr auto kGatewayDelay = 3s;
// The session that holds the installation's lock.
constexpr const char* kLockHolder =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1803123295::oid"
    " AND objid = 1668248165::oid AND objsubid = 2"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

const simulator::Json kDeviceConfig = {
    {"WerkzeugId", "a0:b1:c2:ff:00:01"}, {"SerialNumber", 77}, {"SensorId", 3}, {"Name", "Old"},
    {"MeasurementCycle", 1.0}, {"TransmitCycle", 2.0}, {"PressureWarning", 90.0}, {"PressureAlarm", 120.0},
    {"TemperatureWarning", 50.0}};

class StopGrace : public CloudSite {
 protected:
  StopGrace() : CloudSite("grace") {}
  void SetUp() override {
    CloudSite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeLive(kSlowTools, kSensors, 200));
  }

  std::vector<simulator::ServiceRequest> requestsFor(const std::string& action) {
    std::vector<simulator::ServiceRequest> out;
    for (const auto& r : services_->Requests())
      if (r.service == "kyv" && r.action == action) out.push_back(r);
    return out;
  }

  // What waits for the gateway when the signal comes: an update of one
  // sensor whose write is out, and reads of others.
  struct Waiting {
    int update = 0;
    std::string updatePath;
    std::string updated;
    std::vector<std::pair<int, std::string>> reads;  // request number, path
  };

  // Sends the update and `reads` reads (at most one per other sensor) and
  // returns once each has reached the gateway, which answers each after
  // kGatewayDelay.
  void waitOnTheGateway(int reads, Waiting& out) {
    const simulator::Json readAnswer = {{"config", kDeviceConfig}, {"FirmwareRevision", "3.0"}};
    services_->On("kyv", "readConfig", simulator::Script{.body = readAnswer, .delay = kGatewayDelay});
    // The updated sensor is read at once; its write takes the gateway's time.
    out.updated = simulator::SensorMac(prefix_, 0, 0, 0);
    services_->On("kyv", "readConfig", simulator::Script{.body = readAnswer}, "sensor/" + out.updated);
    services_->On("kyv", "writeConfig", simulator::Script{.delay = kGatewayDelay});

    const Json update = {{"config",
                          {{"name", "New"}, {"pressureWarning", 100}, {"pressureAlert", 50}, {"temperatureWarning", 40},
                           {"measurementInterval", 0.5}, {"transmissionInterval", 5}}},
                         {"options", {{"maxPressureWarning", 130}}}};
    out.updatePath = "sensors/" + out.updated + "/config/update";
    out.update = ui_->Send(out.updatePath, Json{{"body", update}}.dump());
    ASSERT_TRUE(Eventually([&] { return requestsFor("writeConfig").size() == 1; }, 30s)) << core_->Output();

    std::set<std::string> readResources;
    for (int t = 0; t < kSlowTools; ++t) {
      for (int s = 0; s < kSensors && static_cast<int>(out.reads.size()) < reads; ++s) {
        if (t == 0 && s == 0) continue;
        const std::string sensor = simulator::SensorMac(prefix_, 0, t, s);
        const std::string path = "sensors/" + sensor + "/config/show";
        out.reads.emplace_back(ui_->Send(path, R"({"body":{}})"), path);
        readResources.insert("sensor/" + sensor);
      }
    }
    // The configuration updater may read sensors too: each read is out once
    // its sensor was asked.
    auto allOut = [&] {
      std::set<std::string> asked;
      for (const auto& r : requestsFor("readConfig")) asked.insert(r.resource);
      return std::includes(asked.begin(), asked.end(), readResources.begin(), readResources.end());
    };
    // Replies that came before the signal tell why a read never reached the gateway.
    auto early = [&] {
      std::string text;
      for (const auto& [n, path] : out.reads) text += path + " " + ui_->Reply(n, path, 0s).dump() + "\n";
      return text;
    };
    ASSERT_TRUE(Eventually(allOut, 60s)) << early() << core_->Output();
  }

  // The next core, once the one before has gone: a login is answered, and
  // it stops in order.
  void expectServing(CoreProcess& next) {
    ASSERT_TRUE(next.WaitForLine("Services started.", 0, 60s)) << next.Output();
    auto login = ui_->AskBody("auth/login", {{"email", kAdmin}, {"password", kPassword}}, 30s);
    EXPECT_EQ(login["status"], "ok") << login.dump() << next.Output();
    next.Signal(SIGTERM);
    EXPECT_EQ(next.WaitForExit(30s), 0) << next.Output();
  }

  // Each read answered with the configuration the gateway sent, the update
  // "ok", and once core has ended, the options the gateway's confirmation
  // made valid stored.
  void expectAnsweredByTheGateway(const Waiting& waiting) {
    for (const auto& [n, path] : waiting.reads) {
      Json reply = ui_->Reply(n, path, 30s);
      EXPECT_EQ(reply["status"], "ok") << path << " " << reply.dump();
      EXPECT_EQ(reply["body"]["config"]["name"], "Old") << path << " " << reply.dump();
    }
    Json updateReply = ui_->Reply(waiting.update, waiting.updatePath, 30s);
    EXPECT_EQ(updateReply["status"], "ok") << updateReply.dump();
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
    const auto options = models::FindSensorOptions(waiting.updated);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->maxPressureWarning, 130.0f);
  }
};

TEST_F(StopGrace, RequestsWaitingForAGatewayAreAnsweredByWhatTheGatewayDid) {
  Waiting waiting;
  ASSERT_NO_FATAL_FAILURE(waitOnTheGateway(kSlowTools * kSensors - 1, waiting));
  core_->Signal(SIGTERM);
  expectAnsweredByTheGateway(waiting);
}

// A rolling update starts the next core before the last has ended: it waits
// for the last one's grace instead of taking the broker's client id over,
// then serves.
TEST_F(StopGrace, ASuccessorStartedDuringTheGraceWaitsForItAndThenServes) {
  Waiting waiting;
  ASSERT_NO_FATAL_FAILURE(waitOnTheGateway(12, waiting));
  core_->Signal(SIGTERM);
  std::this_thread::sleep_for(500ms);  // what runs core starts the next one this soon
  auto next = core_->Successor();
  next->Start();
  expectAnsweredByTheGateway(waiting);
  EXPECT_FALSE(core_->WaitForLine("Lost MQTT connection", 0, 0s)) << core_->Output();
  EXPECT_TRUE(next->WaitForLine("waiting for it to end before connecting to the broker", 0, 0s)) << next->Output();

  ASSERT_NO_FATAL_FAILURE(expectServing(*next));
}

// The session holding the lock ends (a firewall's cut of an idle
// connection, a server's session limit) while the next core waits for it:
// the next one takes the lock at once, yet the one before stops as at
// SIGTERM, its grace answering what waits, and the next one connects only
// once the one before has left the broker.
TEST_F(StopGrace, ALostLockSessionStopsTheCoreAsASignalWouldAndTheNextOneWaitsForIt) {
  constexpr int kUsers = 4;
  auto next = core_->Successor();
  next->Start();
  ASSERT_TRUE(next->WaitForLine("waiting for it to end before connecting to the broker", 0, 60s)) << next->Output();
  Waiting waiting;
  ASSERT_NO_FATAL_FAILURE(waitOnTheGateway(10, waiting));
  // Users created as the session ends: each one stored is answered.
  std::vector<std::pair<int, std::string>> creations;  // request number, e-mail
  for (int i = 0; i < kUsers; ++i) {
    const std::string email = "created" + std::to_string(i) + "@example.com";
    const Json user = {{"email", email},  {"password", "a long password"}, {"role", "super_admin"},
                       {"locale", "en"},  {"pressureUnit", "bar"},         {"temperatureUnit", "celsius"}};
    creations.emplace_back(ui_->Send("users/create", Json{{"body", user}}.dump()), email);
  }
  const auto holders = models::test::Column(kLockHolder);
  ASSERT_EQ(holders.size(), 1u);
  models::test::Column("SELECT pg_terminate_backend(" + holders[0] + ")");

  expectAnsweredByTheGateway(waiting);
  EXPECT_TRUE(RetainedOn(broker_.Address(), {"gateways/" + gateway_ + "/activity/#"}, "core", broker_.Password("core"))
                  .empty());
  for (const auto& [n, email] : creations) {
    const Json reply = ui_->Reply(n, "users/create", 30s);
    const bool stored = !models::test::Column(R"(SELECT "id" FROM "users" WHERE "email" = $1)", {email}).empty();
    EXPECT_FALSE(reply.is_null()) << email << " stored: " << stored;
    if (stored) {
      EXPECT_EQ(reply["status"], "ok") << email << " " << reply.dump();
    }
  }
  EXPECT_TRUE(core_->WaitForLine("Another core took the installation's lock", 0, 0s)) << core_->Output();
  // Not pushed off the broker: the next one waited for it.
  EXPECT_FALSE(core_->WaitForLine("Lost MQTT connection", 0, 0s)) << core_->Output();
  EXPECT_TRUE(next->WaitForLine("still connected to the broker", 0, 30s)) << next->Output();

  ASSERT_NO_FATAL_FAILURE(expectServing(*next));
}

}  // namespace
}  // namespace core::test
