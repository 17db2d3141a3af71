/*
 * Sends requests to scripted gateway services over a broker and checks topics, payloads, answers,
 * progress, time-outs and log lines. A test usually scripts an action with On, sends, then reads
 * the recorded requests and the log since a mark. Tests that count subscriptions, or have the
 * broker refuse, stop or hang, start a broker of their own and point the process-wide client at
 * it, putting the earlier client back at the end. An error tests true when the request succeeded.
 */
#include "core/lib/cloud/requester.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/config/testing/scratch.h"
#include "core/lib/cloud/testing/gateway_services_fixture.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::cloud {
namespace {

using namespace std::chrono_literals;
using mqtt_api::Json;
using mqtt_api::Progress;
using simulator::Script;

class RequesterTest : public test::GatewayServicesTest {
 protected:
  // The request id of a recorded request topic.
  static std::string requestId(const simulator::ServiceRequest& r) {
    // For "core/42/req/kyv" the first slash is at 4 and the next at 7, so two characters from 5 on
    // give "42". This needs a client id without a slash.
    auto first = r.topic.find('/');
    return r.topic.substr(first + 1, r.topic.find('/', first + 1) - first - 1);
  }
};

// A relay gateway adds one level between "req" and the service, while the empty gateway adds none.
// A null body is still sent, as "body":null, and not left out of the payload.
TEST_F(RequesterTest, TopicsAndPayloadsLocalAndRelayed) {
  const Json body = {{"DateChanged", "2024-05-06"}};
  struct Case {
    std::optional<std::string> gateway;
    Json body;
    std::string topicMiddle;  // between the request id and the end
    std::string payload;
  } cases[] = {
      {"", body, "req/kyv/sensor/AA:BB:CC:DD:EE:01/activate", R"({"body":{"DateChanged":"2024-05-06"}})"},
      {"gw-7", body, "req/gw-7/kyv/sensor/AA:BB:CC:DD:EE:01/activate", R"({"body":{"DateChanged":"2024-05-06"}})"},
      {"", Json(), "req/kyv/sensor/AA:BB:CC:DD:EE:01/activate", R"({"body":null})"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    // Each pass expects exactly one recorded request, so the one of the pass before has to go
    // first.
    services().Reset();
    auto answer = Send(Requester(c.gateway), "kyv", "sensor/AA:BB:CC:DD:EE:01", "activate", c.body, 5);
    ASSERT_TRUE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.message.Status, "ok");
    auto got = services().Requests();
    ASSERT_EQ(got.size(), 1u);
    const std::string id = requestId(got[0]);
    EXPECT_TRUE(test::IsUuid4(id)) << id;
    ids.insert(id);
    EXPECT_EQ(got[0].topic, coreClientId() + "/" + id + "/" + c.topicMiddle);
    EXPECT_EQ(got[0].payload, c.payload);
  }
  EXPECT_EQ(ids.size(), 3u);  // a new id per request
}

// The slash in "gpio/2" makes one more topic level, and the service must still split it rightly:
// the level after the service starts the resource, the last one is the action.
TEST_F(RequesterTest, ResourceOfSeveralLevels) {
  auto answer = mqtt_api::RequestWithTimeout("ble", "gpio/2", "blink", Json(), 5);
  ASSERT_TRUE(answer.error) << answer.error.message();
  auto got = services().Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].service, "ble");
  EXPECT_EQ(got[0].resource, "gpio/2");
  EXPECT_EQ(got[0].action, "blink");
}

TEST_F(RequesterTest, RelayChoiceLogsOnlyWhenRelayed) {
  auto mark = log().Mark();
  ASSERT_TRUE(Send(Requester("gw-3"), "kyv", "tool/11:22:33:44:55:66", "readConfig", Json::object(), 5).error);
  EXPECT_EQ(log().Matching("Performing kyv-Service request: readConfig tool/11:22:33:44:55:66 via 'gw-3'", mark).size(),
            1u);
  // A new mark leaves out the line of the relayed request above, so the check below speaks of the
  // local request alone.
  mark = log().Mark();
  ASSERT_TRUE(Send(Requester(""), "kyv", "tool/11:22:33:44:55:66", "readConfig", Json::object(), 5).error);
  EXPECT_TRUE(log().Matching("Performing", mark).empty());
}

TEST_F(RequesterTest, NoRelayGatewaySendsNothing) {
  auto mark = log().Mark();
  auto answer = Send(Requester(std::nullopt), "kyv", "sensor/AA:BB:CC:DD:EE:02", "activate", Json::object(), 5);
  EXPECT_EQ(answer.error.message(), kNoRelayGateway);
  // No reply was decoded, so the body is the default null and not an empty object.
  EXPECT_TRUE(answer.message.Body.is_null());
  EXPECT_EQ(log().Matching("Request to 'kyv' failed with error: no relay gateway available", mark).size(), 1u);
  // A request sent after it is the first the services see.
  ASSERT_TRUE(Send(Requester(""), "kyv", "version", "show", Json::object(), 5).error);
  auto got = services().Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].resource, "version");
}

TEST_F(RequesterTest, NoAnswerTimesOut) {
  services().On("kyv", "activate", Script{.silent = true});
  auto mark = log().Mark();
  auto start = std::chrono::steady_clock::now();
  auto answer = Send(Requester(""), "kyv", "sensor/AA:BB:CC:DD:EE:03", "activate", Json::object(), 1);
  // Only a lower bound is checked, since a busy machine may return later. The steady clock keeps
  // changes of the wall clock out of the measure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(answer.error.message(), mqtt_api::kRequestTimedOut);
  // A status comes from a reply, so an empty one goes with a request that got none.
  EXPECT_EQ(answer.message.Status, "");
  EXPECT_EQ(log().Matching("Request to 'kyv' failed with error: request timed out", mark).size(), 1u);
}

TEST_F(RequesterTest, ALateReplyChangesNothing) {
  // The reply comes about 0.5 s after the 1 s time-out. The sleep below lasts until about 2 s
  // after the start, so the reply has passed before the next request.
  services().On("kyv", "activate", Script{.delay = 1500ms});
  auto answer = mqtt_api::RequestWithTimeout("kyv", "sensor/AA:BB:CC:DD:EE:04", "activate", Json::object(), 1);
  EXPECT_EQ(answer.error.message(), mqtt_api::kRequestTimedOut);
  std::this_thread::sleep_for(1s);  // the reply comes and finds no subscriber
  // This action has no script of its own here. Its success shows that the stray reply neither
  // broke the client nor was taken for the answer to a later request.
  answer = mqtt_api::RequestWithTimeout("kyv", "sensor/AA:BB:CC:DD:EE:04", "deactivate", Json::object(), 5);
  EXPECT_TRUE(answer.error) << answer.error.message();
}

TEST_F(RequesterTest, ProgressRenewsTheTimeOutAndReachesTheHandlerInOrder) {
  // Each silence of 1.2 s is shorter than the 2 s time-out, but the whole exchange is longer. It
  // can succeed only if each progress starts the time-out anew.
  services().On("kyv", "updateFirmware",
                Script{.body = {{"FirmwareRevision", "2.1"}},
                       .progress = {R"({"status":"uploading","percent":10})", R"({"status":"uploading","percent":60})",
                                    R"({"status":"flashing"})"},
                       .progressGap = 1200ms,
                       .delay = 1200ms});
  // The handler fills this without a lock, which holds only because no handler call outlasts
  // RequestWithTimeout.
  std::vector<Json> seen;
  auto answer = mqtt_api::RequestWithTimeout("kyv", "sensor/AA:BB:CC:DD:EE:05", "updateFirmware", Json::object(), 2,
                                             [&](const Progress& p) { seen.push_back(p.Values); });
  ASSERT_TRUE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.message.Body["FirmwareRevision"], "2.1");
  ASSERT_EQ(seen.size(), 3u);  // all handed over before the call returned
  EXPECT_EQ(seen[0]["percent"], 10);
  EXPECT_EQ(seen[1]["percent"], 60);
  EXPECT_EQ(seen[2]["status"], "flashing");
}

TEST_F(RequesterTest, ProgressOfARelayedRequest) {
  services().On("kyv", "addSensors", Script{.progress = {R"({"status":"adding"})"}, .delay = 300ms});
  std::vector<Json> seen;
  // Going through Requester shows that the relaying sender passes the progress handler on and does
  // not drop it.
  auto answer = Send(Requester("gw-9"), "kyv", "tool/11:22:33:44:55:77", "addSensors", Json::object(), 5,
                     [&](const Progress& p) { seen.push_back(p.Values); });
  ASSERT_TRUE(answer.error) << answer.error.message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["status"], "adding");
  ASSERT_EQ(services().Requests().size(), 1u);
  EXPECT_EQ(services().Requests()[0].gateway, "gw-9");
}

TEST_F(RequesterTest, ProgressRenewsEvenWhenItCannotBeRead) {
  // Neither text is a JSON object, so both are logged and kept from the handler. Their arrival
  // still renews the 2 s time-out, without which the exchange would run out of time.
  services().On("kyv", "readConfig",
                Script{.progress = {"not json", "[1,2]"}, .progressGap = 1200ms, .delay = 1200ms});
  auto mark = log().Mark();
  std::size_t calls = 0;
  auto answer = mqtt_api::RequestWithTimeout("kyv", "tool/11:22:33:44:55:78", "readConfig", Json::object(), 2,
                                             [&](const Progress&) { ++calls; });
  ASSERT_TRUE(answer.error) << answer.error.message();
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(log().Matching("Could not parse progress data.", mark).size(), 2u);
}

TEST_F(RequesterTest, WithoutAHandlerProgressDoesNotRenew) {
  // Five progress messages 400 ms apart span at least 1.6 s, more than the 1 s time-out. Without a
  // handler there is no progress subscription, so nothing renews it.
  services().On("kyv", "show",
                Script{.progress = {R"({"status":"a"})", R"({"status":"b"})", R"({"status":"c"})",
                                    R"({"status":"d"})", R"({"status":"e"})"},
                       .progressGap = 400ms});
  auto answer = mqtt_api::RequestWithTimeout("kyv", "version", "show", Json::object(), 1);
  EXPECT_EQ(answer.error.message(), mqtt_api::kRequestTimedOut);
}

TEST_F(RequesterTest, AStatusOtherThanOkKeepsTheReply) {
  // The cases take both ways through LogFailedRequest. The empty body has no "errors", so the
  // error's text is logged; the other two log the status with "errors", a string as it stands and
  // an object as JSON.
  struct Case {
    std::string status;
    Json body;
    std::string logged;
  } cases[] = {
      {"err_kyv_busy", Json::object(), "Request to 'kyv' failed with error: service responded with status 'err_kyv_busy'"},
      {"not_found", {{"errors", "no such sensor"}},
       "Request to 'kyv' failed with status: not_found. Message: 'no such sensor'"},
      {"bad_request", {{"errors", {{"config", "is required"}}}},
       R"(Request to 'kyv' failed with status: bad_request. Message: '{"config":"is required"}')"},
  };
  for (const auto& c : cases) {
    services().On("kyv", "writeConfig", Script{.status = c.status, .body = c.body});
    auto mark = log().Mark();
    auto answer = Send(Requester(""), "kyv", "sensor/AA:BB:CC:DD:EE:06", "writeConfig", Json::object(), 5);
    EXPECT_EQ(answer.error.message(), "service responded with status '" + c.status + "'");
    EXPECT_EQ(answer.message.Status, c.status);
    EXPECT_EQ(answer.message.Body, c.body);
    EXPECT_EQ(log().Matching(c.logged, mark).size(), 1u) << c.status;
  }
}

TEST_F(RequesterTest, AReplyThatIsNoEnvelopeIsAnErrorWithWhatDecoded) {
  // Decoding stops at the first field of the wrong type, in the order of the text. In the second
  // case "busy" comes before the bad userID and is kept, while the body after it is lost; in the
  // third the body comes first and survives the bad status. A body not reached stays an empty
  // object.
  struct Case {
    std::string reply;
    std::string status;  // as far as it decoded
    Json body;
    std::string error;
  } cases[] = {
      {"no json at all", "", Json::object(), "not valid JSON"},
      {R"({"status":"busy","userID":"seven","body":{"a":1}})", "busy", Json::object(), "'userID' is string"},
      {R"({"body":{"a":1},"status":7})", "", Json{{"a", 1}}, "'status' is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    services().On("kyv", "readConfig", Script{.rawReply = c.reply});
    auto answer = mqtt_api::RequestWithTimeout("kyv", "sensor/AA:BB:CC:DD:EE:07", "readConfig", Json::object(), 5);
    EXPECT_FALSE(answer.error);
    EXPECT_NE(answer.error.message().find(c.error), std::string::npos) << answer.error.message();
    EXPECT_EQ(answer.message.Status, c.status);
    EXPECT_EQ(answer.message.Body, c.body);
  }
}

// The progress in the handler's hands has left the queue: ten more wait.
// The gap lets the handler take the first before the others come, however
// busy the machine.
TEST_F(RequesterTest, ABurstOfTwelveKeepsElevenAndWarns) {
  std::vector<std::string> burst;
  // Doubled braces are fmt's escape for single ones, so 3 gives {"count":3}.
  for (int i = 1; i <= 12; ++i) burst.push_back(fmt::format(R"({{"count":{}}})", i));
  services().On("kyv", "updateFirmware", Script{.progress = burst, .progressGap = 200ms, .delay = 1500ms});
  auto mark = log().Mark();
  std::mutex mu;
  std::condition_variable released;
  // Guarded by mu, like the wait in the handler. The first call waits until this is true; later
  // calls find it true and pass at once.
  bool open = false;
  std::vector<int> seen;
  std::thread opener([&] {
    // The first progress stays in the handler until the twelfth was refused.
    EXPECT_TRUE(log().WaitFor("Progress is not being read. Discarding.", mark));
    // Changing the flag under the lock keeps the notification from falling between the handler's
    // look at it and its wait.
    std::lock_guard lock(mu);
    open = true;
    released.notify_all();
  });
  auto answer = mqtt_api::RequestWithTimeout("kyv", "tool/11:22:33:44:55:79", "updateFirmware", Json::object(), 10,
                                             [&](const Progress& p) {
                                               std::unique_lock lock(mu);
                                               // The wait gives up the lock, so the opener can get
                                               // in. The 10 s bound keeps the handler from hanging
                                               // for good if the warning never comes.
                                               released.wait_for(lock, 10s, [&] { return open; });
                                               seen.push_back(p.Values["count"].get<int>());
                                             });
  // Joined before the assertion below can leave the test, because destroying a thread that is
  // still joinable ends the program.
  opener.join();
  ASSERT_TRUE(answer.error) << answer.error.message();
  // Number 1 is in the handler and 2 to 11 fill the ten places of the queue, so 12 is the one
  // discarded.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(log().Matching("Progress is not being read. Discarding.", mark).size(), 1u);
}

TEST_F(RequesterTest, CancelEndsARunningRequest) {
  services().On("kyv", "activate", Script{.silent = true});
  // The process id keeps the topics of test programs running side by side apart.
  const std::string id = "cancelled-" + std::to_string(::getpid());
  // RequestWithTimeout gives back only the answer, so cancelling needs the Request itself, with
  // its topics written out. The reply topic is the request topic with "res" in place of "req".
  mqtt_api::Request request(*mqtt_api::Client(), coreClientId() + "/" + id + "/req/kyv/tool/1/activate",
                            coreClientId() + "/" + id + "/res/kyv/tool/1/activate", R"({"body":null})", 30);
  std::thread canceller([&] {
    // Cancelling waits until the services have seen the request, so it hits one that is already
    // waiting for its answer. If none comes, the assertion leaves only this lambda and the 30 s
    // time-out ends Send.
    ASSERT_TRUE(services().WaitForRequests(1));
    request.Cancel();
  });
  auto response = request.Send();
  canceller.join();
  EXPECT_EQ(response.error.message(), mqtt_api::kRequestCancelled);
  EXPECT_EQ(response.payload, "");
}

// The broker's subscription count, as it publishes it every second.
class SubscriptionCount {
 public:
  // If the connection fails, watcher_ stays null and no count ever comes; Settled then gives an
  // empty text after 15 s.
  explicit SubscriptionCount(const std::string& broker) {
    watcher_ = core::test::ConnectClient(broker, core::test::UniqueName("sys-watcher"));
    if (watcher_) {
      (void)watcher_->Subscribe("$SYS/broker/subscriptions/count", 0,
                                [this](mqtt_client::Client&, const mqtt_client::Delivery& d) {
                                  std::lock_guard lock(mu_);
                                  latest_ = d.payload;
                                  // Kept beside the latest value because the rise during the
                                  // requests may be over by the time a test asks.
                                  highest_ = std::max(highest_, std::atoi(d.payload.c_str()));
                                  ++updates_;
                                  changed_.notify_all();
                                });
    }
  }
  // The count once it has not changed for 3 s; empty when none came.
  std::string Settled() {
    std::unique_lock lock(mu_);
    // The first count may take a while, so it gets 15 s; the shorter wait for quiet starts only
    // after it.
    if (!changed_.wait_for(lock, 15s, [&] { return updates_ > 0; })) return {};
    for (;;) {
      // Messages are counted, not values compared, so one that repeats the same number also
      // restarts the 3 s.
      const auto seen = updates_;
      if (!changed_.wait_for(lock, 3s, [&] { return updates_ != seen; })) return latest_;
    }
  }
  // The highest count published so far.
  int Highest() {
    std::lock_guard lock(mu_);
    return highest_;
  }
  // True once the broker published `value`.
  bool Reaches(const std::string& value) {
    std::unique_lock lock(mu_);
    // Looks at the latest value only, as text. It is true at once if that already matches, and a
    // value published earlier and since replaced does not count.
    return changed_.wait_for(lock, 15s, [&] { return latest_ == value; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string latest_;
  std::size_t updates_ = 0;
  int highest_ = 0;
  // Declared last and so destroyed first, while the mutex and the counts its callback uses still
  // exist.
  std::unique_ptr<mqtt_client::Client> watcher_;
};

// Requests on a broker of the test's own: core's shared client and the
// services' stand-in there until the object goes.
struct OwnBrokerRequests {
  // Each step can fail without stopping the test, so callers check Ready before sending. If the
  // broker does not start, the shared client is left as it was.
  explicit OwnBrokerRequests(const std::string& config) : broker(config) {
    if (!broker.Start()) return;
    // The services get the same id the client connects with, since that id begins the request
    // topics.
    const std::string coreId = core::test::UniqueName("core-own");
    core = core::test::ConnectClient(broker.Address(), coreId);
    services = simulator::GatewayServices::Start(broker.Address(), coreId);
    if (core) mqtt_api::SetClient(core.get());
  }
  // The body runs before the members are destroyed, so the shared client no longer points at core
  // when core goes.
  ~OwnBrokerRequests() { mqtt_api::SetClient(previous); }
  bool Ready() const { return core && services; }

  // Set before the constructor's body runs, and so before SetClient replaces the value it keeps.
  mqtt_client::Client* previous = mqtt_api::Client();
  // Declared ahead of the client and the services, so the broker is destroyed after both.
  core::test::OwnBroker broker;
  std::unique_ptr<mqtt_client::Client> core;
  Result<std::unique_ptr<simulator::GatewayServices>> services = Error{"not started"};
};

TEST(RequesterSubscriptions, AfterManyRequestsTheBrokerHoldsNoneOfThem) {
  KYV_REQUIRE_BROKER();
  // An interval of 1 s makes the broker publish its counts often enough to see the rise and the
  // fall.
  OwnBrokerRequests own("allow_anonymous true\nsys_interval 1\n");
  ASSERT_TRUE(own.Ready()) << own.broker.Log();
  auto& services = own.services;
  SubscriptionCount count(own.broker.Address());
  // Taken after the client, the services and the watcher have subscribed, so what comes on top
  // later belongs to the requests.
  const std::string before = count.Settled();
  ASSERT_FALSE(before.empty());

  (*services)->On("kyv", "activate", Script{.progress = {R"({"status":"x"})"}});
  (*services)->On("kyv", "deactivate", Script{.status = "err_kyv_busy"});
  (*services)->On("kyv", "readConfig", Script{.silent = true});
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value, as the loop changes it while the threads run.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Odd turns succeed with a progress message and even ones end with an error status, so
        // both endings have to clean up. Odd threads relay through gw-1, even ones through gw-2.
        const std::string action = i % 2 ? "activate" : "deactivate";
        auto a = mqtt_api::CloudRequestWithTimeout(t % 2 ? "gw-1" : "gw-2", "kyv", "sensor/" + std::to_string(i),
                                                   action, Json::object(), 5, [](const Progress&) {});
        // An error status counts as answered too; only an empty one, as after a time-out, does
        // not. Four threads with ten requests each give the 40 below.
        answered += a.message.Status.empty() ? 0 : 1;
      }
      // A request that times out must drop its subscriptions as well. Its wait of 1 s also gives
      // the broker time to publish a raised count.
      auto silent = mqtt_api::RequestWithTimeout("kyv", "sensor/x", "readConfig", Json::object(), 1);
      EXPECT_EQ(silent.error.message(), mqtt_api::kRequestTimedOut);
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 40);
  // Without a rise, coming back to the first count would prove nothing.
  EXPECT_GT(count.Highest(), std::atoi(before.c_str())) << "the requests' subscriptions never showed";
  EXPECT_TRUE(count.Reaches(before)) << "the broker still holds subscriptions of finished requests";
}

TEST_F(RequesterTest, AReplyOrProgressTheBrokerRefuses) {
  core::test::ScratchDir dir;
  // The two leading "+" stand for the client id and the request id. The first pattern bars the
  // reply to activate, the second only the progress of deactivate, whose reply stays allowed.
  auto refusing = core::test::RefusingSubscriptions(dir.path(), {"+/+/res/kyv/sensor/+/activate",
                                                                 "+/+/res/kyv/sensor/+/deactivate/progress"});
  if (!refusing) GTEST_SKIP() << "no mosquitto dynamic security plugin";
  OwnBrokerRequests own(*refusing);
  ASSERT_TRUE(own.Ready()) << own.broker.Log();
  auto& services = own.services;
  const auto mark = log().Mark();

  // The reply cannot be subscribed: nothing is sent.
  auto refused = mqtt_api::RequestWithTimeout("kyv", "sensor/1", "activate", Json::object(), 5);
  EXPECT_FALSE(refused.error);
  // The refusal has to come back as its own error and not be waited out until the time-out.
  EXPECT_NE(refused.error.message(), mqtt_api::kRequestTimedOut);
  // The progress cannot be subscribed: the request goes on without it.
  (*services)->On("kyv", "deactivate", Script{.progress = {R"({"status":"x"})"}});
  int calls = 0;
  auto answered = mqtt_api::RequestWithTimeout("kyv", "sensor/1", "deactivate", Json::object(), 5,
                                               [&](const Progress&) { ++calls; });
  EXPECT_TRUE(answered.error) << answered.error.message();
  EXPECT_EQ(calls, 0);
  auto got = (*services)->Requests();
  // The single recorded request is the second one, which shows that the one whose reply was
  // refused never went out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "deactivate");
  EXPECT_EQ(log().Matching("Could not subscribe to progress: ", mark).size(), 1u);
}

TEST(RequesterBrokerAway, ARequestReturnsWhileTheBrokerIsGone) {
  KYV_REQUIRE_BROKER();
  core::test::OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto coreClient = core::test::ConnectClient(broker.Address(), core::test::UniqueName("core-away"));
  ASSERT_TRUE(coreClient);
  auto* previous = mqtt_api::Client();
  mqtt_api::SetClient(coreClient.get());
  // Stopped only after the client has connected, so the request starts on a client that has lost
  // its broker.
  broker.Stop();
  auto answer = mqtt_api::RequestWithTimeout("kyv", "version", "show", Json::object(), 2);
  // An assertion that returned here would skip the line below and leave the shared client pointing
  // at a destroyed object.
  EXPECT_FALSE(answer.error);
  mqtt_api::SetClient(previous);
}

TEST(RequesterBrokerAway, ABrokerThatHangsHoldsARequestNoLongerThanItsTimeOut) {
  KYV_REQUIRE_BROKER();
  OwnBrokerRequests own("allow_anonymous true\n");
  ASSERT_TRUE(own.Ready()) << own.broker.Log();
  own.broker.Pause();
  const auto start = std::chrono::steady_clock::now();
  auto answer = mqtt_api::RequestWithTimeout("kyv", "version", "show", Json::object(), 2);
  // Measured before Resume, so the time the broker takes to wake does not count.
  const auto took = std::chrono::steady_clock::now() - start;
  // The broker runs again before own is destroyed, so its clients do not have to leave a broker
  // that gives no answer.
  own.broker.Resume();
  EXPECT_FALSE(answer.error);
  // Subscribing and unsubscribing wait 2 s each at most, not the broker's 30 s.
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace core::cloud
