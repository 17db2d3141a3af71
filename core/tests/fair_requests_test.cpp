// `core` in cloud mode keeps answering while requests wait for a gateway
// that never answers: "vellit" starts press modes on tens of tools, and on
// the 500 tools its couplers may hold in press mode at once, and its coupler
// check is answered while every press mode still waits (a try waits 15 s,
// each device has 6); hundreds of client
// ids each wait for a sensor's reading, and another client is answered while
// core's threads stay within its pools; 1,500 waits of 3 client ids under an
// address-space limit, set after the start or of 1 GiB from it, are each
// answered, and core lives.
// On a broker of its own: core clears retained topics at each connection
// and answers requests under its fixed client id.

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A sensor for each client id that waits (a sensor is read by one request
// at a time).
constexpr int kSilentTools = 50;
constexpr int kSensorsPerTool = 4;
constexpr int kPressModes = 45;
constexpr int kWaitingClients = kSilentTools * kSensorsPerTool;

class FairRequests : public models::test::DbTest {
 protected:
  explicit FairRequests(int tools = kSilentTools, int sensorsPerTool = kSensorsPerTool, std::size_t addressSpace = 0)
      : tools_(tools), sensorsPerTool_(sensorsPerTool), addressSpace_(addressSpace) {}

  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto location = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    models::test::MakeGateway(prefix_ + "-0", location.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    core_ = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(),
                                                             .operationMode = "cloud",
                                                             .logLevel = "debug",
                                                             .addressSpaceBytes = addressSpace_});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
    // Rounds until every tool is in: a busy machine may take a round's time
    // for its connection.
    auto allIn = [&] {
      for (int t = 0; t < tools_; ++t) {
        if (!core_->WaitForLine("Added '" + simulator::ToolMac(prefix_, 0, t) + "' to tools store", 0, 0s)) return false;
        for (int n = 0; n < sensorsPerTool_; ++n)
          if (!core_->WaitForLine("Added '" + simulator::SensorMac(prefix_, 0, t, n) + "' to sensors store", 0, 0s))
            return false;
      }
      return true;
    };
    for (int round = 0; round < 10 && !allIn(); ++round) {
      // Each round relays the devices in order, every one within its 2 s.
      const double rate = std::max(500.0, static_cast<double>(tools_ * (sensorsPerTool_ + 1)));
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1,
                                 .tools = tools_, .sensors = sensorsPerTool_, .rate = rate, .duration = 2s});
      ASSERT_TRUE(ran.ok()) << ran.message();
    }
    ASSERT_TRUE(allIn()) << core_->Output();
  }
  void TearDown() override {
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  }

  // vellit's press modes on the first `count` tools wait for the silent
  // gateway while its coupler check is answered.
  void checkCouplerBesidePressModes(int count) {
    services_->On("kyv", "activate", simulator::Script{.silent = true});
    Inbox pressModes, checks;  // before the client, which may still deliver as it ends
    auto vellit = ConnectClient(broker_.Address(), "vellit");
    ASSERT_TRUE(vellit);
    ASSERT_TRUE(vellit->Subscribe("vellit/+/res/core/tools/+/set_press_mode", 1, pressModes.Handler()));
    ASSERT_TRUE(vellit->Subscribe("vellit/+/res/core/fieldbus_couplers/+/verify", 1, checks.Handler()));
    for (int t = 0; t < count; ++t) {
      const Json body = {{"body", {{"activate", true}, {"gateway", ""}}}};
      ASSERT_TRUE(vellit->Publish("vellit/" + UniqueName("pm") + "/req/core/tools/" +
                                      simulator::ToolMac(prefix_, 0, t) + "/set_press_mode",
                                  body.dump(), 1, false));
    }
    // Every press mode is under way: each tool's first device waits.
    auto tries = [&] {
      std::size_t n = 0;
      for (const auto& r : services_->Requests()) n += r.service == "kyv" && r.action == "activate";
      return n;
    };
    ASSERT_TRUE(Eventually([&] { return tries() >= static_cast<std::size_t>(count); }, 120s))
        << tries() << " tries\n" << core_->Output();

    ASSERT_TRUE(vellit->Publish("vellit/" + UniqueName("check") + "/req/core/fieldbus_couplers/c1/verify",
                                R"({"body":{}})", 1, false));
    ASSERT_TRUE(checks.WaitFor(1, 60s)) << core_->Output();
    EXPECT_EQ(checks.Items().front().payload, "false");
    EXPECT_TRUE(pressModes.Items().empty()) << "the check waited for the press modes";
  }

  const int tools_;
  const int sensorsPerTool_;
  const std::size_t addressSpace_;
  const std::string prefix_ = UniqueName("fair");
  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(FairRequests, ACouplerCheckIsAnsweredWhilePressModesWaitForASilentGateway) {
  checkCouplerBesidePressModes(kPressModes);
}

// As many tools as the bridge's couplers may hold in press mode at once,
// each with a sensor.
constexpr int kManyPressModes = 500;

class ManyPressModes : public FairRequests {
 protected:
  ManyPressModes() : FairRequests(kManyPressModes, 1) {}
};

TEST_F(ManyPressModes, ACouplerCheckIsAnsweredWhileFiveHundredPressModesWaitForASilentGateway) {
  checkCouplerBesidePressModes(kManyPressModes);
}

TEST_F(FairRequests, ClientIdsWaitingForASilentGatewayHoldNoThreadsAndOthersAreAnswered) {
  services_->On("kyv", "readConfig", simulator::Script{.silent = true});
  auto user = models::NewUser(prefix_ + "@example.com", "unused password");
  user.role = "super_admin";
  ASSERT_TRUE(user.Save());
  auto loggedIn = [&](const std::string& clientId) {
    auto session = models::GenerateSession(clientId, user, std::nullopt);
    return session.Save();
  };
  // Every sensor reading that leaves core for a gateway, relayed or local.
  // Declared before the client whose delivery threads write into it, so it outlives them.
  Inbox readings;
  auto watcher = ConnectClient(broker_.Address(), UniqueName("watch"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Subscribe("core_services/+/req/#", 0, readings.Handler()));
  const std::size_t threadsBefore = core_->Threads();

  Inbox replies;  // before the client, which may still deliver as it ends
  auto waiters = ConnectClient(broker_.Address(), UniqueName("waiters"));
  ASSERT_TRUE(waiters);
  ASSERT_TRUE(waiters->Subscribe("+/+/res/core/sensors/+/info/show", 0, replies.Handler()));
  for (int c = 0; c < kWaitingClients; ++c) {
    const std::string clientId = prefix_ + "-waiter-" + std::to_string(c);
    ASSERT_TRUE(loggedIn(clientId));
    const std::string sensor = simulator::SensorMac(prefix_, 0, c / kSensorsPerTool, c % kSensorsPerTool);
    ASSERT_TRUE(waiters->Publish(clientId + "/" + UniqueName("r") + "/req/core/sensors/" + sensor + "/info/show",
                                 R"({"body":{}})", 0, false));
  }
  // Each sensor's request waits for its reading, unless core's own refresh
  // of new sensors' configurations (a few reads after the start) held the
  // sensor: that request is answered "busy".
  auto sensorIn = [](const std::string& topic, const std::string& before) {
    const auto at = topic.find(before);
    if (at == std::string::npos) return std::string();
    const auto from = at + before.size();
    return topic.substr(from, topic.find('/', from) - from);
  };
  auto unaccounted = [&] {
    std::set<std::string> sensors;
    for (const auto& m : readings.Items()) {
      if (m.topic.ends_with("/readConfig")) sensors.insert(sensorIn(m.topic, "/sensor/"));
    }
    for (const auto& m : replies.Items()) {
      const std::string sensor = sensorIn(m.topic, "/sensors/");
      const Json reply = Json::parse(m.payload, nullptr, false);
      if (reply.is_object() && reply.value("status", "") == "busy" &&
          core_->WaitForLine("Refreshing sensor '" + sensor + "' config.", 0, 0s)) {
        sensors.insert(sensor);
      }
    }
    std::vector<std::string> left;
    for (int c = 0; c < kWaitingClients; ++c) {
      const std::string sensor = simulator::SensorMac(prefix_, 0, c / kSensorsPerTool, c % kSensorsPerTool);
      if (!sensors.contains(sensor)) left.push_back(sensor);
    }
    return left;
  };
  ASSERT_TRUE(Eventually([&] { return unaccounted().empty(); }, 60s))
      << fmt::format("neither waiting nor held by core's refresh: {}\n", fmt::join(unaccounted(), ", "))
      << core_->Output();

  // The request pool's workers and the other pools' share of the moment; a
  // thread per wait would be hundreds more.
  const std::size_t threads = core_->Threads();
  EXPECT_LE(threads, threadsBefore + 2 * mqtt_api::kMaxRequestTasks) << "before the waits: " << threadsBefore;
  ApiAsker other(broker_.Address(), "other");
  ASSERT_TRUE(loggedIn(other.Id()));
  auto reply = other.Ask("users/show_self", R"({"body":{}})");
  ASSERT_TRUE(reply.is_object()) << "no reply while the others wait\n" << core_->Output();
  EXPECT_EQ(reply["status"], "ok") << reply.dump();
}

// Waits on the silent gateway whose stacks would not all fit in core's
// address space at a thread's stack size each.
constexpr int kLimitedTools = 300;
constexpr int kLimitedSensorsPerTool = 5;
constexpr int kLimitedWaits = kLimitedTools * kLimitedSensorsPerTool;
constexpr int kLimitedAskers = 3;

class WaitsUnderAnAddressSpaceLimit : public FairRequests {
 protected:
  explicit WaitsUnderAnAddressSpaceLimit(std::size_t addressSpace = 0)
      : FairRequests(kLimitedTools, kLimitedSensorsPerTool, addressSpace) {}

  // Every wait is answered, at its time-out ("not_found") or "busy" where
  // no stack or no memory could be had, and core lives.
  void expectEachWaitAnswered() {
    services_->On("kyv", "readConfig", simulator::Script{.silent = true});
    auto user = models::NewUser(prefix_ + "@example.com", "unused password");
    user.role = "super_admin";
    ASSERT_TRUE(user.Save());
    std::vector<std::string> askers;
    for (int a = 0; a < kLimitedAskers; ++a) {
      askers.push_back(prefix_ + "-asker-" + std::to_string(a));
      ASSERT_TRUE(models::GenerateSession(askers.back(), user, std::nullopt).Save());
    }
    Inbox replies;  // before the client, which may still deliver as it ends
    auto waiters = ConnectClient(broker_.Address(), UniqueName("waiters"));
    ASSERT_TRUE(waiters);
    ASSERT_TRUE(waiters->Subscribe("+/+/res/core/sensors/+/info/show", 0, replies.Handler()));
    for (int c = 0; c < kLimitedWaits; ++c) {
      const std::string sensor =
          simulator::SensorMac(prefix_, 0, c / kLimitedSensorsPerTool, c % kLimitedSensorsPerTool);
      ASSERT_TRUE(waiters->Publish(askers[c % kLimitedAskers] + "/" + UniqueName("r") + "/req/core/sensors/" +
                                       sensor + "/info/show",
                                   R"({"body":{}})", 0, false));
    }
    bool ended = false;
    const bool all = Eventually([&] {
      ended = !core_->Running();
      return ended || replies.Items().size() >= static_cast<std::size_t>(kLimitedWaits);
    }, 180s) && !ended;
    // Where it ended, what it did last.
    ASSERT_FALSE(ended) << "core ended under the limit after " << replies.Items().size() << " of " << kLimitedWaits
                        << " replies; its last output:\n" << lastLines(core_->Output(), 60) << "\nits errors:\n"
                        << core_->Errors();
    ASSERT_TRUE(all) << replies.Items().size() << " replies; core's last output:\n" << lastLines(core_->Output(), 60);
    std::map<std::string, int> statuses;
    for (const auto& m : replies.Items()) {
      const Json reply = Json::parse(m.payload, nullptr, false);
      ++statuses[reply.is_object() ? reply.value("status", "none") : "unparsed"];
    }
    EXPECT_EQ(statuses["not_found"] + statuses["busy"], kLimitedWaits) << fmt::format("{}", statuses);
    EXPECT_TRUE(core_->Running()) << core_->Output() << core_->Errors();
  }

  static std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
  }
};

TEST_F(WaitsUnderAnAddressSpaceLimit, EachOfFifteenHundredWaitsIsAnsweredAndCoreLives) {
  // Room for some of the waits' stacks beside the threads the burst starts
  // (the rest are answered "busy"), at a thread's stack size for not a
  // tenth of them.
  ASSERT_TRUE(core_->LimitAddressSpace(std::size_t{768} << 20));
  expectEachWaitAnswered();
}

// All of core within 1 GiB from its start: the waits' stacks, which may
// take nearly as much, run out, and then the heap does.
class WaitsWithinOneGibibyte : public WaitsUnderAnAddressSpaceLimit {
 protected:
  WaitsWithinOneGibibyte() : WaitsUnderAnAddressSpaceLimit(std::size_t{1} << 30) {}
};

TEST_F(WaitsWithinOneGibibyte, EachOfFifteenHundredWaitsIsAnsweredAndCoreLives) { expectEachWaitAnswered(); }

}  // namespace
}  // namespace core::test
