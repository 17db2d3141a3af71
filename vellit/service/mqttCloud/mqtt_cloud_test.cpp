/*
 * Tests the request helpers on their own and the cloud client against real brokers. A fake core
 * answers checks and records requests, a recording handler stands in for the engine, and captured
 * log lines show what has no other visible effect. The fixture's tests share one broker and keep
 * apart by unique names. The restart tests own their brokers because they stop or delay them.
 */
#include "vellit/service/mqttCloud/mqtt_cloud.h"

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"
#include "vellit/service/mqttCloud/core_requests.h"
#include "vellit/tests/support/fake_core.h"
#include "vellit/tests/support/log_capture.h"
#include "vellit/tests/support/recording_handler.h"

namespace vellit::mqttCloud {
namespace {

using namespace std::chrono_literals;

// Without a given id each client gets a fresh one; a broker drops an existing connection when
// another arrives under the same client id.
config::MqttCloudConfig_t settings(const std::string& address, const std::string& clientId = "") {
  config::MqttCloudConfig_t c;
  c.BusCoupler_BrokerURL = address;
  c.BusCoupler_MQTTClientId = clientId.empty() ? core::test::UniqueName("vellit") : clientId;
  return c;
}

// Filters the broker saw `clientId` subscribe, in order.
std::vector<std::string> subscriptionsOf(const std::string& brokerLog, const std::string& clientId) {
  std::vector<std::string> out;
  std::istringstream in(brokerLog);
  std::string line;
  // The client id goes into the pattern unescaped, so it must hold no regex metacharacters. The
  // captured group is the filter.
  const std::regex re("^[0-9]+: " + clientId + " 0 (.*)$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, re)) out.push_back(m[1]);
  }
  return out;
}

// The ids 16 and 255 become "10" and "ff", which shows the lower-case hex form. The quoted coupler
// ids show that they cannot break out of the JSON string.
TEST(CoreRequests, TopicsAndPayloads) {
  EXPECT_EQ(VerifyTopic("vellit", 1, "c1", Direction::Request), "vellit/1/req/core/fieldbus_couplers/c1/verify");
  EXPECT_EQ(VerifyTopic("vellit", 16, "c1", Direction::Answer), "vellit/10/res/core/fieldbus_couplers/c1/verify");
  EXPECT_EQ(PressModeRequestTopic("vellit", 255, "AA:BB"), "vellit/ff/req/core/tools/AA:BB/set_press_mode");
  EXPECT_EQ(PressModeRequestPayload(true, "c1"), R"({"body": {"activate": true, "gateway": "c1"}})");
  EXPECT_EQ(PressModeRequestPayload(false, "a\"b"), R"({"body": {"activate": false, "gateway": "a\"b"}})");
  EXPECT_EQ(nlohmann::json::parse(PressModeRequestPayload(true, "x\"}\\"))["body"]["gateway"], "x\"}\\");
}

TEST(CoreRequests, OnlyTheJsonValueTrueAllows) {
  // Whitespace around the value is still valid JSON, so it does not turn an approval into a
  // refusal.
  for (const char* yes : {"true", " true\n"}) EXPECT_TRUE(AnswerAllows(yes)) << yes;
  // Covers other JSON types, malformed text and the empty payload; all of them must refuse.
  for (const char* no : {"false", "{}", "", "\"true\"", "truex", "[true]", "{\"ok\":true}", "nottrue"}) {
    EXPECT_FALSE(AnswerAllows(no)) << no;
  }
  EXPECT_TRUE(IsTopicLevel("12345678-1234-1234-1234-123456789012"));
  EXPECT_TRUE(IsTopicLevel(""));
  // The explicit length 3 keeps the embedded NUL, at which the string would otherwise end after
  // "a".
  for (const std::string& bad : std::vector<std::string>{"a/b", "+", "a#", std::string("a\0b", 3)}) EXPECT_FALSE(IsTopicLevel(bad));
}

class CloudClient : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_BROKER();
    // A broker of this program's own: a cloud core that another test runs on
    // the shared one would answer the coupler checks these tests leave open.
    static core::test::OwnBroker broker;  // one for the whole test program
    // A static initialiser runs once, so only the first test starts the broker; later ones check
    // the stored result.
    static const bool started = broker.Start();
    ASSERT_TRUE(started) << "the broker did not start";
    address_ = broker.Address();
    clientId_ = core::test::UniqueName("vellit");
    // Uses the same client id as served(), so the fake core sees the requests of clients built
    // from those settings.
    core_ = std::make_unique<test::fakeCore_t>(address_, clientId_);
  }

  // Returns after the handler has recorded "connected", so later expectations do not race with the
  // first connection.
  std::unique_ptr<cloudClient_t> connect(config::MqttCloudConfig_t c, cloudClient_t::Options_t o = {}) {
    auto client = cloudClient_t::Connect(c, handler_, o);
    EXPECT_TRUE(handler_.WaitFor("connected"));
    return client;
  }

  // The settings of the client that the fake core serves.
  config::MqttCloudConfig_t served() const { return settings(address_, clientId_); }

  std::string address_;
  std::string clientId_;
  std::unique_ptr<test::fakeCore_t> core_;
  test::recordingHandler_t handler_;
};

TEST_F(CloudClient, HandsEachStateTopicToItsEvent) {
  auto c = served();
  auto client = connect(c);
  auto publisher = core::test::ConnectClient(address_, core::test::UniqueName("pub"));
  const std::string gw = core::test::UniqueName("gw");
  const std::string loc = core::test::UniqueName("loc");
  struct Case {
    std::string topic;
    bool retained;
    std::string call;
  };
  // Each topic is paired with the call text expected from the handler. Entry 1, the only retained
  // one, is used again below for the second client.
  const std::vector<Case> cases = {
      {"evt2/locations/" + loc + "/tools/T1", false, "tool evt2/locations/" + loc + "/tools/T1 p"},
      {"evt2/locations/" + loc + "/tools/T1/sensors/S1", true,
       "sensor evt2/locations/" + loc + "/tools/T1/sensors/S1 p retained"},
      {"evt2/locations/" + loc + "/tools/T1/sensors/S2", false, "sensor evt2/locations/" + loc + "/tools/T1/sensors/S2 p"},
      {"gateways/" + gw + "/location", false, "location gateways/" + gw + "/location p"},
      {"gateways/" + gw, false, "hello gateways/" + gw + " p"},
      {"gateways/" + gw + "/press_mode_status", false, "status gateways/" + gw + "/press_mode_status p"},
      {"gateways/" + gw + "/press_mode/T1", false, "pressmode gateways/" + gw + "/press_mode/T1 p"},
  };
  for (const Case& k : cases) {
    // A retained message reaches a subscriber with the flag only when it
    // subscribes after it was stored.
    ASSERT_TRUE(publisher->Publish(k.topic, "p", 0, k.retained).ok());
  }
  for (const Case& k : cases) {
    // The retained case is skipped here because an existing subscriber gets the message live,
    // without the flag.
    if (!k.retained) {
      EXPECT_TRUE(handler_.WaitFor(k.call)) << k.call;
    }
  }
  // Live to the first client, so the broker has stored it; retained to the next.
  EXPECT_TRUE(handler_.WaitFor("sensor " + cases[1].topic + " p"));
  test::logCapture_t log;
  // The default settings give this client its own id, so it connects beside the first and receives
  // the stored message as retained.
  auto later = connect(settings(address_));
  EXPECT_TRUE(handler_.WaitFor(cases[1].call)) << "retained flag lost";
  // An empty retained payload deletes the stored message, so it does not reach the clients of
  // later tests.
  ASSERT_TRUE(publisher->Publish(cases[1].topic, "", 0, true).ok());
  // This topic fits only the general response filter, whose method does nothing but log.
  EXPECT_TRUE(publisher->Publish(c.BusCoupler_MQTTClientId + "/9/res/core/tools/T1/set_press_mode", "{}", 0, false).ok());
  EXPECT_TRUE(log.WaitFor("log!! " + c.BusCoupler_MQTTClientId + "/9/res/core/tools/T1/set_press_mode {}"));
}

TEST_F(CloudClient, EventsOfDifferentFiltersKeepTheirArrivalOrder) {
  auto client = connect(served());
  auto publisher = core::test::ConnectClient(address_, core::test::UniqueName("pub"));
  const std::string loc = core::test::UniqueName("loc");
  const std::string gw = core::test::UniqueName("gw");
  // Four filters in turn; one publisher's messages arrive in the order sent.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"evt2/locations/" + loc + "/tools/T1", "tool"},
      {"evt2/locations/" + loc + "/tools/T1/sensors/S1", "sensor"},
      {"gateways/" + gw + "/press_mode_status", "status"},
      {"gateways/" + gw, "hello"},
  };
  // 400 messages over four filters make 100 rounds, enough for separate lanes to show a changed
  // order.
  constexpr int kCount = 400;
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    // The kinds take turns: message 5 has index 1, so it is a sensor event with payload "5".
    const auto& [topic, call] = kinds[i % kinds.size()];
    ASSERT_TRUE(publisher->Publish(topic, std::to_string(i), 0, false).ok());
    expected.push_back(call + " " + topic + " " + std::to_string(i));
  }
  ASSERT_TRUE(handler_.WaitFor(expected.back()));
  std::vector<std::string> got;
  // Drops calls such as "connected"; the unique names mark the events of this test.
  for (const auto& call : handler_.Calls()) {
    if (call.find(loc) != std::string::npos || call.find(gw) != std::string::npos) got.push_back(call);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(CloudClient, ChecksAndPressModeRequestsCarryTheirTopicsAndIds) {
  auto c = served();
  auto client = connect(c);
  core_->Answer("c-yes", "true");
  core_->Answer("c-no", "false");
  EXPECT_TRUE(client->AskCoreIfBusCouplerIdIsAllowed("c-yes").value());
  EXPECT_FALSE(client->AskCoreIfBusCouplerIdIsAllowed("c-no").value());
  // Sends 13 requests, which take ids 3 to 15 after the two checks. The next one gets 16, written
  // as "10" in its topic, so the ids are seen to be hex and shared by both kinds of request.
  for (int i = 3; i <= 15; ++i) client->RequestPressMode("c-\"q", "AA:BB:CC:DD:EE:0" + std::to_string(i % 10), i % 2 == 0);
  client->RequestPressMode("c1", "AA:BB:CC:DD:EE:FF", true);
  // The requests are not awaited by the client, so the test waits for all 14, 13 from the loop and
  // one more, before reading them.
  ASSERT_TRUE(core_->WaitForPressModeRequests(14));

  auto checks = core_->Checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].topic, c.BusCoupler_MQTTClientId + "/1/req/core/fieldbus_couplers/c-yes/verify");
  EXPECT_EQ(checks[0].payload, "{}");
  EXPECT_EQ(checks[1].topic, c.BusCoupler_MQTTClientId + "/2/req/core/fieldbus_couplers/c-no/verify");
  auto requests = core_->PressModeRequests();
  EXPECT_EQ(requests.back().topic, c.BusCoupler_MQTTClientId + "/10/req/core/tools/AA:BB:CC:DD:EE:FF/set_press_mode");
  EXPECT_EQ(requests.back().payload, R"({"body": {"activate": true, "gateway": "c1"}})");
  auto body = nlohmann::json::parse(requests.front().payload);
  EXPECT_EQ(body["body"]["gateway"], "c-\"q");
  // The first request had i = 3, which is odd, so activate was false.
  EXPECT_EQ(body["body"]["activate"], false);
}

// Runs with the default options, so it also pins the two-second default. The fake core has no
// answer for this id.
TEST_F(CloudClient, UnansweredCheckTimesOutAfterTwoSeconds) {
  auto client = connect(served());
  test::logCapture_t log;
  const auto start = std::chrono::steady_clock::now();
  auto r = client->AskCoreIfBusCouplerIdIsAllowed("c-silent");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "timeout");
  EXPECT_TRUE(log.Has("timeout"));
  // The entry must be gone after a timeout too, or unanswered checks would pile up in the table.
  EXPECT_EQ(client->WaitingChecks(), 0u);
}

TEST_F(CloudClient, LateAnswerFindsNoWaitingCheck) {
  auto c = served();
  auto client = connect(c, {.answerTimeout = 200ms});
  EXPECT_FALSE(client->AskCoreIfBusCouplerIdIsAllowed("c-late").ok());
  test::logCapture_t log;
  auto publisher = core::test::ConnectClient(address_, core::test::UniqueName("pub"));
  // The check above was this client's first request, so its id was 1 and the late answer can be
  // addressed exactly.
  ASSERT_TRUE(publisher->Publish(VerifyTopic(c.BusCoupler_MQTTClientId, 1, "c-late", Direction::Answer), "true", 0, false).ok());
  // The trailing 0 is the number of checks still waiting.
  EXPECT_TRUE(log.WaitFor("oops onCheckBusCouplerIdResponse no handler found 0"));
}

TEST_F(CloudClient, ConcurrentChecksEachGetTheirOwnAnswer) {
  auto client = connect(served());
  core_->Answer("c-a", "true");
  core_->Answer("c-b", "false");
  // The blanks also show that an answer with whitespace is accepted over the whole path.
  core_->Answer("c-c", " true ");
  struct Ask {
    std::string id;
    bool expected;
  };
  const std::vector<Ask> asks = {{"c-a", true}, {"c-b", false}, {"c-c", true}, {"c-a", true},
                                 {"c-b", false}, {"c-a", true}, {"c-c", true}, {"c-b", false}};
  // Holds -1 until a thread reports, then 0 or 1 for an answer and 2 for an error, so a failure
  // never equals an expected value. Each thread writes its own int, so no lock is needed.
  std::vector<int> results(asks.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = client->AskCoreIfBusCouplerIdIsAllowed(asks[i].id);
      results[i] = r.ok() ? int(r.value()) : 2;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(results[i], int(asks[i].expected)) << asks[i].id;
  auto checks = core_->Checks();
  std::set<std::string> topics;
  for (const auto& ch : checks) topics.insert(ch.topic);
  // Three coupler ids are asked eight times, yet eight topics must appear: the request id alone
  // separates repeated questions.
  EXPECT_EQ(topics.size(), asks.size());
}

TEST_F(CloudClient, AnIdThatIsNoTopicLevelIsRefusedUnasked) {
  auto client = connect(served());
  // Core would allow whatever it is asked, so the two refusals must come from the client itself.
  core_->AnswerOthers("true");
  EXPECT_FALSE(client->AskCoreIfBusCouplerIdIsAllowed("a/b").value());
  EXPECT_FALSE(client->AskCoreIfBusCouplerIdIsAllowed("+").value());
  EXPECT_TRUE(client->AskCoreIfBusCouplerIdIsAllowed("ok").value());
  // Only "ok" reached core.
  EXPECT_EQ(core_->Checks().size(), 1u);
}

TEST_F(CloudClient, MockModeAnswersLocally) {
  auto c = served();
  c.BusCoupler_DoMock_CoreApi = true;
  test::logCapture_t log;
  // The shorter timeout matters only for the empty id, the one check here that runs into it.
  auto client = connect(c, {.answerTimeout = 300ms});
  EXPECT_TRUE(log.Has("WARNING BusCoupler_DoMock_CoreApi"));
  // 32 hex digits and 4 hyphens make the 36 characters that the mock accepts.
  const std::string id36 = "12345678-1234-1234-1234-123456789abc";
  EXPECT_TRUE(client->AskCoreIfBusCouplerIdIsAllowed(id36).value());
  EXPECT_TRUE(handler_.WaitFor("location gateways/" + id36 + "/location {\"id\":2}"));
  EXPECT_FALSE(client->AskCoreIfBusCouplerIdIsAllowed("short").value());
  // The mock skips an empty id and the fake core was given no answer for it, so the check times
  // out.
  auto empty = client->AskCoreIfBusCouplerIdIsAllowed("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "timeout");
}

TEST(CloudClientRestart, SubscribesInOrderOnEveryConnection) {
  // Full logging to standard output lets the test read the subscriptions from the broker's own
  // record.
  core::test::OwnBroker broker("allow_anonymous true\nlog_type all\nlog_dest stdout\n");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  test::recordingHandler_t handler;
  auto c = settings(broker.Address());
  auto client = cloudClient_t::Connect(c, handler, {});
  ASSERT_TRUE(handler.WaitFor("connected"));
  const std::string id = c.BusCoupler_MQTTClientId;
  const std::vector<std::string> expected = {
      "evt2/locations/+/tools/+",      "evt2/locations/+/tools/+/sensors/+", id + "/+/res/core/fieldbus_couplers/+/verify",
      "gateways/+/location",           "gateways/+",                         "gateways/+/press_mode_status",
      "gateways/+/press_mode/+",       id + "/+/res/#"};
  // The broker's log is complete once it has ended.
  broker.Stop();
  EXPECT_EQ(subscriptionsOf(broker.Log(), id), expected);
  ASSERT_TRUE(broker.Start());
  // Waits for the second "connected", allowing 30 s because the client pauses between its
  // reconnection attempts.
  ASSERT_TRUE(handler.WaitFor("connected", 2, 30s));

  auto publisher = core::test::ConnectClient(broker.Address(), "pub");
  // "connected" is queued before the filters are subscribed, and an unretained message sent too
  // early is lost. So the test publishes again every 100 ms, up to 600 times or about a minute,
  // until one arrives.
  for (int i = 0; i < 600 && !handler.WaitFor("tool evt2/locations/2/tools/T9 {}", 1, 0s); ++i) {
    // Until the new subscriptions stand.
    ASSERT_TRUE(publisher->Publish("evt2/locations/2/tools/T9", "{}", 0, false).ok());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(handler.WaitFor("tool evt2/locations/2/tools/T9 {}"));
  publisher.reset();
  broker.Stop();
  auto twice = expected;
  // The log covers both runs of the broker, so the eight filters must appear twice, 16 lines in
  // the same order.
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(subscriptionsOf(broker.Log(), id), twice);
}

TEST(CloudClientRestart, StartWaitsForTheBroker) {
  core::test::OwnBroker broker;
  test::recordingHandler_t handler;
  test::logCapture_t log;
  // Starts the broker only after a failed attempt has been logged, so Connect can succeed only by
  // retrying.
  std::thread later([&] {
    log.WaitFor("Could not connect to MQTT:");
    broker.Start();
  });
  // A retry delay of 200 ms replaces the default ten seconds to keep the test short.
  auto client = cloudClient_t::Connect(settings(broker.Address()), handler, {.connectRetryDelay = 200ms});
  later.join();
  EXPECT_TRUE(handler.WaitFor("connected"));
}

}  // namespace
}  // namespace vellit::mqttCloud
