/*
 * Tests the request path of MQTTService through a real broker: a test gives a TestService its
 * routes, Start subscribes them, and one client both sends the requests and collects the replies
 * in an Inbox. Most checks compare the exact reply JSON; others look at log lines or counters.
 * Replies arrive on other threads, so a test waits for a number of them before it reads payloads.
 * Actions run in parallel tasks, which is why the helpers lock and the counters are atomic. The
 * reconnect test runs a broker of its own, because it has to stop it.
 */
#include "core/app/services/mqtt_service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

#include "core/app/models/statement_refusal.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using core::test::Inbox;
using core::test::UniqueName;

// A service whose routes the test chooses.
class TestService : public MQTTService {
 public:
  using MQTTService::MQTTService;
  // Fill this before Start: Register subscribes what it finds here, and Deregister goes by the
  // same filters, so a change in between would leave the old filters subscribed.
  std::vector<std::pair<std::string, Action>> routes;
  void Register() override {
    for (const auto& [filter, action] : routes) Subscribe(filter, action);
  }
  void Deregister() override {
    for (const auto& [filter, action] : routes) Unsubscribe(filter);
  }
};

// Log lines of the process, kept for assertions.
class LogLines {
 public:
  LogLines() {
    // The sink may be called from several threads at once, hence the lock; it holds `this`, so it
    // must not outlive the object.
    log::SetupLogger("debug", [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      added_.notify_all();
    });
  }
  // Replaces the sink that captured `this`, since a line logged after the destruction would
  // otherwise touch dead members.
  ~LogLines() { log::SetupLogger("info"); }
  // A copy of the lines so far, for failure messages; unlike Has it does not wait.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Waits a little: a request task may log after its reply has arrived.
  bool Has(const std::string& level, const std::string& text) {
    std::unique_lock lock(mu_);
    // The predicate scans all lines again at each wake-up, so a line logged before the call counts
    // too. Level and text must stand in the same line; after 5 s without one the result is false.
    return added_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& l : lines_) {
        if (l.find("[" + level + "]") != std::string::npos && l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Counts down to zero; waits until it gets there.
class Meeting {
 public:
  explicit Meeting(int n) : left_(n) {}
  // Counts the caller in, then blocks until nobody is left to come or 10 s have passed; false
  // means the time ran out.
  bool Arrive() {
    std::unique_lock lock(mu_);
    --left_;
    // Wakes WaitArrived as well, which waits on the same condition variable for a smaller number
    // of arrivals.
    all_.notify_all();
    return all_.wait_for(lock, 10s, [this] { return left_ <= 0; });
  }
  // Arrivals are what is missing from the total: with a total of 41 and left_ at 38, three have
  // come. `total` must be the constructor's n, which is not kept. After Release the difference is
  // the whole total, so ask before it.
  bool WaitArrived(int n, int total) {
    std::unique_lock lock(mu_);
    return all_.wait_for(lock, 10s, [&] { return total - left_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Zero lets out those who wait now, and later callers too: they only push the count below
    // zero, which the `<= 0` in Arrive accepts.
    left_ = 0;
    all_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int left_;
};

// Each test serves and asks under a prefix of its own, so that it counts only its own replies on a
// broker that others may use as well.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the next line dereferences the broker address without a check.
    KYV_REQUIRE_BROKER();
    address_ = *core::test::BrokerAddress();
    prefix_ = UniqueName("svc");
  }

  // One client serves and asks: a second Paho client in a process takes
  // seconds to connect.
  mqtt_client::Client* serverClient(std::size_t maxTasks = 16) {
    auto c = mqtt_client::Client::Connect({.address = address_,
                                           .clientId = UniqueName("svc"),
                                           .maxTasks = maxTasks,
                                           .taskWaits = mqtt_client::TaskPool::Waits::kSuspend},
                                          nullptr, nullptr);
    // The ASSERT macros return without a value, which this function cannot do, so a failed
    // connection is recorded here and null returned.
    EXPECT_TRUE(c.ok()) << c.message();
    if (!c.ok()) return nullptr;
    // The fixture owns the client and tests get a plain pointer; a second call in one test would
    // destroy the first client.
    user_ = std::move(c.value());
    // Subscribed before any request goes out, so that no reply is missed. The closing "#" also
    // takes the "/progress" topics below a reply topic.
    EXPECT_TRUE(user_->Subscribe("+/+/res/core/" + prefix_ + "/#", 0, replies_.Handler()));
    return user_.get();
  }

  std::shared_ptr<TestService> service(mqtt_client::Client& c) { return std::make_shared<TestService>(c); }

  // The request filter and a request topic of one action.
  std::string filter(const std::string& action) { return "+/+/req/core/" + prefix_ + "/" + action; }
  // For id "1" and action "show" this is "u1/1/req/core/<prefix>/show". The filter's two wildcards
  // take "u1" and the id, and the id keeps the replies of several requests apart.
  std::string request(const std::string& id, const std::string& action) {
    return "u1/" + id + "/req/core/" + prefix_ + "/" + action;
  }
  std::string reply(const std::string& id, const std::string& action) {
    return "u1/" + id + "/res/core/" + prefix_ + "/" + action;
  }
  // The default "{}" is the smallest payload the service accepts; an empty one is a bad request. A
  // failed ASSERT in here ends only this helper, not the test.
  void send(const std::string& id, const std::string& action, const std::string& payload = "{}") {
    // Not retained, so a later subscription does not receive an old request.
    ASSERT_TRUE(user_->Publish(request(id, action), payload, 0, false));
  }
  // Matches the whole topic, so progress messages must be asked for by their own topic. Comparing
  // the returned vector checks the number of replies along with their text: a duplicate fails the
  // test.
  std::vector<std::string> payloadsOn(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& d : replies_.Items()) {
      if (d.topic == topic) out.push_back(d.payload);
    }
    return out;
  }

  // Requests "1", "2", ... to the failing actions, then, once they got
  // `replies`, one to "fine": the service went on.
  void failThenAskFine(const std::vector<std::string>& failing, std::size_t replies) {
    for (std::size_t i = 0; i < failing.size(); ++i) send(std::to_string(i + 1), failing[i]);
    ASSERT_TRUE(replies_.WaitFor(replies));
    // With two failing actions and `replies` at 3, the requests "1" and "2" fail, "3" asks "fine"
    // and the last wait is for 4. `replies` is given apart from the list because an action may
    // reply and then still fail.
    const std::string fine = std::to_string(failing.size() + 1);
    send(fine, "fine");
    ASSERT_TRUE(replies_.WaitFor(replies + 1));
    EXPECT_EQ(payloadsOn(reply(fine, "fine")), std::vector<std::string>{R"({"status":"ok","body":{}})"});
  }

  // An action that answers at once. The overload above takes two strings and gives a topic; the
  // second argument tells them apart. The service is captured by reference, as a shared_ptr kept
  // in its own routes would be a cycle and never be freed.
  static Action reply(const std::string& name, MQTTService& s) {
    return {name, [&s](const ApiTopic& t, Message&, Message& r) { s.PublishResponse(t, r); }};
  }

  std::string address_;
  std::string prefix_;
  // The client's handler writes into this inbox, so it must be declared before user_ to be
  // destroyed after it.
  Inbox replies_;
  std::unique_ptr<mqtt_client::Client> user_;  // goes before replies_
};

TEST_F(ServiceTest, AnswersOkWithAnEmptyBodyInKeyOrder) {
  LogLines logs;
  auto server = serverClient();
  auto s = service(*server);
  s->routes = {{filter("show"), reply("show", *s)}};
  Start(*s);
  send("1", "show");
  ASSERT_TRUE(replies_.WaitFor(1));
  // Compares the text, not the parsed JSON: "status" must precede "body", and a body that nobody
  // filled must be {}, neither null nor absent.
  EXPECT_EQ(payloadsOn(reply("1", "show")), std::vector<std::string>{R"({"status":"ok","body":{}})"});
  EXPECT_TRUE(logs.Has("INFO", "TestService started"));
  EXPECT_TRUE(logs.Has("INFO", "Received request on topic '" + request("1", "show") + "'"));
  EXPECT_TRUE(logs.Has("INFO", "Finished request with status 'ok'"));
}

TEST_F(ServiceTest, APayloadThatIsNotAnEnvelopeIsABadRequestBeforeAnyHook) {
  auto server = serverClient();
  auto s = service(*server);
  std::atomic<int> hooks{0}, actions{0};
  // The comma counts the call and still returns true, so a hook run by mistake would let the
  // action be counted as well.
  s->BeforeAction([&](const ApiTopic&, Message&, Message&) { return ++hooks, true; });
  s->routes = {{filter("show"), {"show", [&](const ApiTopic& t, Message&, Message& r) {
                                   ++actions;
                                   s->PublishResponse(t, r);
                                 }}}};
  Start(*s);
  // Text that is not JSON, nothing at all, and valid JSON that is not an object.
  const char* payloads[] = {"not json", "", "[1]"};
  for (int i = 0; i < 3; ++i) send(std::to_string(i), "show", payloads[i]);
  ASSERT_TRUE(replies_.WaitFor(3));
  for (int i = 0; i < 3; ++i) {
    auto got = payloadsOn(reply(std::to_string(i), "show"));
    ASSERT_EQ(got.size(), 1u) << payloads[i];
    auto j = Json::parse(got[0]);
    EXPECT_EQ(j["status"], "bad_request");
    // rfind from position 0 is a starts-with test; the text after the prefix is left open.
    EXPECT_EQ(j["body"]["errors"].get<std::string>().rfind("Could not parse request: ", 0), 0u) << got[0];
  }
  EXPECT_EQ(hooks.load(), 0);
  EXPECT_EQ(actions.load(), 0);
}

TEST_F(ServiceTest, HooksRunInRegistrationOrderForTheirActionsAndShareTheRequest) {
  auto server = serverClient();
  auto s = service(*server);
  auto trace = [](const char* name) {
    return [name](const ApiTopic&, Message& req, Message&) {
      // The first access makes an empty std::any, which the first hook turns into a string. Later
      // hooks append in place through the reference, so the string shows which hooks ran and in
      // what order.
      auto& seen = req.Meta["trace"];
      if (!seen.has_value()) seen = std::string();
      std::any_cast<std::string&>(seen) += name;
      return true;
    };
  };
  // A hook without a list runs for every action, one with a list for those actions only. So "show"
  // collects ABCD, "other" misses B, and "none" gets just A and C.
  s->BeforeAction(trace("A"));
  s->BeforeAction(trace("B"), {"show"});
  s->BeforeAction(trace("C"));
  s->BeforeAction(trace("D"), {"show", "other"});
  auto answer = [&](const char* name) {
    return Action{name, [&s](const ApiTopic& t, Message& req, Message& r) {
                    // The cast relies on hook A, which has no list and so has left a string before
                    // any action runs; an empty any would throw here.
                    r.Body["trace"] = std::any_cast<std::string>(req.Meta["trace"]);
                    s->PublishResponse(t, r);
                  }};
  };
  s->routes = {{filter("show"), answer("show")}, {filter("other"), answer("other")}, {filter("none"), answer("none")}};
  Start(*s);
  send("1", "show");
  send("2", "other");
  send("3", "none");
  ASSERT_TRUE(replies_.WaitFor(3));
  EXPECT_EQ(payloadsOn(reply("1", "show"))[0], R"({"status":"ok","body":{"trace":"ABCD"}})");
  EXPECT_EQ(payloadsOn(reply("2", "other"))[0], R"({"status":"ok","body":{"trace":"ACD"}})");
  EXPECT_EQ(payloadsOn(reply("3", "none"))[0], R"({"status":"ok","body":{"trace":"AC"}})");
}

TEST_F(ServiceTest, AHookRefusalStopsTheRequest) {
  auto server = serverClient();
  auto s = service(*server);
  // Counted by both the second hook and the action, so zero at the end proves that neither ran.
  std::atomic<int> later{0};
  s->BeforeAction([&](const ApiTopic& t, Message&, Message& r) {
    // The hook sends the refusal itself, before its false stops the request.
    s->PublishError(t, r, "forbidden", "not yours");
    return false;
  });
  s->BeforeAction([&](const ApiTopic&, Message&, Message&) { return ++later, true; });
  s->routes = {{filter("delete"), {"delete", [&](const ApiTopic& t, Message&, Message& r) {
                                     ++later;
                                     s->PublishResponse(t, r);
                                   }}}};
  Start(*s);
  send("1", "delete");
  ASSERT_TRUE(replies_.WaitFor(1));
  EXPECT_EQ(payloadsOn(reply("1", "delete"))[0], R"({"status":"forbidden","body":{"errors":"not yours"}})");
  EXPECT_EQ(later.load(), 0);
}

TEST_F(ServiceTest, AFailureInAHookOrAnActionIsAServerErrorAndServiceGoesOn) {
  LogLines logs;
  auto server = serverClient();
  auto s = service(*server);
  std::atomic<int> actions{0};
  // The return type is spelled out because the body only throws: it would be deduced as void,
  // which does not fit a hook.
  s->BeforeAction([](const ApiTopic&, Message&, Message&) -> bool { throw std::runtime_error("hook broke"); },
                  {"hooked"});
  s->routes = {
      {filter("hooked"), {"hooked", [&](const ApiTopic&, Message&, Message&) { ++actions; }}},
      // Replied already, then fails: a second reply says so.
      {filter("late"), {"late", [&](const ApiTopic& t, Message&, Message& r) {
                          // Stays in the reply message after it is published, so the error sent
                          // after the throw carries "partial" beside "errors".
                          r.Body["partial"] = 1;
                          s->PublishResponse(t, r);
                          throw std::logic_error("action broke");
                        }}},
      {filter("fine"), reply("fine", *s)},
  };
  Start(*s);
  // Two requests bring three replies: one for "hooked", two for "late". The macro ends the test
  // when the helper fails, since a fatal failure inside it returns only from the helper.
  ASSERT_NO_FATAL_FAILURE(failThenAskFine({"hooked", "late"}, 3));
  // In our words: the failure's own text goes to the log only.
  EXPECT_EQ(payloadsOn(reply("1", "hooked")),
            std::vector<std::string>{R"({"status":"server_error","body":{"errors":"Could not handle the request"}})"});
  EXPECT_EQ(payloadsOn(reply("2", "late")),
            (std::vector<std::string>{
                R"({"status":"ok","body":{"partial":1}})",
                R"({"status":"server_error","body":{"partial":1,"errors":"Could not handle the request"}})"}));
  EXPECT_EQ(actions.load(), 0);
  EXPECT_TRUE(logs.Has("CRIT", "Recovered from panic: hook broke"));
  EXPECT_TRUE(logs.Has("CRIT", "Recovered from panic: action broke"));
  // The stack of the request's task, on its fiber.
  EXPECT_TRUE(logs.Has("ERRO", "Fiber::run")) << logs.All();
}

// A failed allocation refuses its request alone, as an overload: "busy".
TEST_F(ServiceTest, AFailedAllocationInAHookOrAnActionIsAnsweredBusyAndServiceGoesOn) {
  auto server = serverClient();
  auto s = service(*server);
  // The failure is thrown by hand, as running out of memory for real would hit the whole process
  // rather than one request.
  s->BeforeAction([](const ApiTopic&, Message&, Message&) -> bool { throw std::bad_alloc(); }, {"hooked"});
  s->routes = {
      {filter("hooked"), reply("hooked", *s)},
      {filter("starved"), {"starved", [](const ApiTopic&, Message&, Message&) { throw std::bad_alloc(); }}},
      {filter("fine"), reply("fine", *s)},
  };
  Start(*s);
  // Neither request has replied when it fails, so two failures bring just two replies.
  ASSERT_NO_FATAL_FAILURE(failThenAskFine({"hooked", "starved"}, 2));
  // Follows the constant's wording. The constant goes in unescaped, so it may hold no character
  // that JSON would escape.
  const std::string busy = std::string(R"({"status":"busy","body":{"errors":")") + kNoMemoryForRequest + "\"}}";
  EXPECT_EQ(payloadsOn(reply("1", "hooked")), std::vector<std::string>{busy});
  EXPECT_EQ(payloadsOn(reply("2", "starved")), std::vector<std::string>{busy});
}

// A request whose statement the database handle refused (as an overload)
// answers "busy", whatever it made of the missing rows; an "ok" stays, and
// the next request on the worker starts unmarked.
TEST_F(ServiceTest, ARequestWithARefusedStatementIsAnsweredBusy) {
  // One task at a time, so all four requests share the worker. "fine" is sent last and would come
  // back as "busy" if a mark from an earlier request remained.
  auto server = serverClient(1);
  auto s = service(*server);
  s->BeforeAction(
      [&](const ApiTopic& t, Message&, Message& r) {
        // Marks the request as the database handle would, without a database.
        models::StatementRefusals::Note();
        // The session may well exist when its query was refused, so this "unauthorized" must reach
        // the client as "busy".
        s->PublishError(t, r, "unauthorized", "No active session found");
        return false;
      },
      {"hooked"});
  s->routes = {
      {filter("hooked"), reply("hooked", *s)},
      {filter("saved"), {"saved", [&](const ApiTopic& t, Message&, Message& r) {
                           models::StatementRefusals::Note();
                           // Here the action passes the refusal on itself; the client must get the
                           // same "busy" text as when a hook misreads it, without "Could not
                           // save".
                           s->PublishServerError(t, r, "Could not save", Status(Error{models::kStatementsBusy}));
                         }}},
      {filter("counted"), {"counted", [&](const ApiTopic& t, Message&, Message& r) {
                             models::StatementRefusals::Note();
                             s->PublishResponse(t, r);
                           }}},
      {filter("fine"), {"fine", [&](const ApiTopic& t, Message&, Message& r) {
                          // The control case: with no refusal noted, the action's own error goes
                          // out unchanged.
                          s->PublishError(t, r, "not_found", "Could not find it");
                        }}},
  };
  Start(*s);
  // The action's name serves as the request id too.
  for (const auto* action : {"hooked", "saved", "counted", "fine"}) send(action, action);
  ASSERT_TRUE(replies_.WaitFor(4));
  const std::string busy = std::string(R"({"status":"busy","body":{"errors":")") + models::kStatementsBusy + "\"}}";
  EXPECT_EQ(payloadsOn(reply("hooked", "hooked")), std::vector<std::string>{busy});
  EXPECT_EQ(payloadsOn(reply("saved", "saved")), std::vector<std::string>{busy});
  EXPECT_EQ(payloadsOn(reply("counted", "counted")), std::vector<std::string>{R"({"status":"ok","body":{}})"});
  EXPECT_EQ(payloadsOn(reply("fine", "fine")),
            std::vector<std::string>{R"({"status":"not_found","body":{"errors":"Could not find it"}})"});
}

TEST_F(ServiceTest, ReplyOperationsUseTheReplyAndProgressTopics) {
  auto server = serverClient();
  auto s = service(*server);
  s->routes = {{filter("work"), {"work", [&](const ApiTopic& t, Message&, Message& r) {
                                   // Progress is sent as bare JSON with no "status" and "body"
                                   // around it; the "status" key here belongs to the test's own
                                   // data.
                                   s->PublishProgress(t, Progress(Json{{"status", "validating"}}));
                                   s->PublishServerError(t, r, "disk full");
                                 }}}};
  Start(*s);
  send("1", "work");
  // One progress message and one final reply, both taken by the fixture's single subscription.
  ASSERT_TRUE(replies_.WaitFor(2));
  EXPECT_EQ(payloadsOn(reply("1", "work") + "/progress"), std::vector<std::string>{R"({"status":"validating"})"});
  EXPECT_EQ(payloadsOn(reply("1", "work")),
            std::vector<std::string>{R"({"status":"server_error","body":{"errors":"disk full"}})"});
}

TEST_F(ServiceTest, TwoRequestsOnOneTopicRunAtTheSameTime) {
  auto server = serverClient();
  auto s = service(*server);
  Meeting both(2);
  s->routes = {{filter("slow"), {"slow", [&](const ApiTopic& t, Message&, Message& r) {
                                   // The first request waits with one left to come, and the second
                                   // brings the count to 0 and frees both. Run one after the
                                   // other, the first would give up after 10 s and answer "met":
                                   // false.
                                   r.Body["met"] = both.Arrive();
                                   s->PublishResponse(t, r);
                                 }}}};
  Start(*s);
  send("1", "slow");
  send("2", "slow");
  // Longer than the 10 s of Arrive, so that requests run in turn show up as a false "met" and not
  // as a missing reply.
  ASSERT_TRUE(replies_.WaitFor(2, 15s));
  EXPECT_EQ(payloadsOn(reply("1", "slow"))[0], R"({"status":"ok","body":{"met":true}})");
  EXPECT_EQ(payloadsOn(reply("2", "slow"))[0], R"({"status":"ok","body":{"met":true}})");
}

TEST_F(ServiceTest, AFloodQueuesBeyondTheBoundAndDropsNothing) {
  constexpr int kRequests = 40;
  auto server = serverClient(3);
  auto s = service(*server);
  // One more than the requests, so arrivals alone cannot open the gate: 40 of them still leave 1.
  Meeting gate(kRequests + 1);  // released by the test
  s->routes = {{filter("slow"), {"slow", [&](const ApiTopic& t, Message&, Message& r) {
                                   gate.Arrive();
                                   s->PublishResponse(t, r);
                                 }}}};
  Start(*s);
  for (int i = 0; i < kRequests; ++i) send(std::to_string(i), "slow");
  // Three is the client's bound on tasks. Those three block in the gate, so the other 37 requests
  // have to queue until Release.
  ASSERT_TRUE(gate.WaitArrived(3, kRequests + 1));
  EXPECT_EQ(server->Tasks().Threads(), 3u);
  gate.Release();
  ASSERT_TRUE(replies_.WaitFor(kRequests, 20s));
  // Exactly one reply for each request: none dropped, none answered twice.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(payloadsOn(reply(std::to_string(i), "slow")).size(), 1u);
}

TEST_F(ServiceTest, SubscribingAFilterTwiceLeavesOneHandler) {
  auto server = serverClient();
  auto first = service(*server);
  first->routes = {{filter("show"), reply("show", *first)}};
  Start(*first);
  // The same service registers its filter a second time; below, another service takes the same
  // filter.
  Start(*first);
  auto second = service(*server);
  // The copied action still replies through *first, which it holds by reference, so `first` must
  // live on even though `second` now serves the filter.
  second->routes = first->routes;
  Start(*second);
  send("1", "show");
  send("2", "show");
  ASSERT_TRUE(replies_.WaitFor(2));
  // The wait above counts any replies, so "1" answered twice could satisfy it. One more round trip
  // gives a late duplicate time to arrive before the counts are read.
  send("end", "show");
  ASSERT_TRUE(replies_.WaitFor(3));
  EXPECT_EQ(payloadsOn(reply("1", "show")).size(), 1u);
  EXPECT_EQ(payloadsOn(reply("2", "show")).size(), 1u);
}

TEST(ServiceReconnect, ServicesBuiltAnewOnEachConnectionAnswerOnce) {
  // A broker of its own, as stopping a shared one would disturb other tests.
  core::test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  auto prefix = UniqueName("svc");
  auto filter = "+/+/req/core/" + prefix + "/show";
  Inbox connections, replies;
  auto serve = [&](mqtt_client::Client& c) {
    auto s = std::make_shared<TestService>(c);
    // A raw pointer, since the service's own routes hold this lambda and a shared_ptr would be a
    // cycle. It stays valid after `s` goes, because the client's handler keeps the service alive.
    s->routes = {{filter, {"show", [raw = s.get()](const ApiTopic& t, Message&, Message& r) {
                             raw->PublishResponse(t, r);
                           }}}};
    Start(*s);
    // Only the number of items matters: one per connection, added after Start so that the routes
    // are in place when the test sees it.
    connections.Add({.topic = "server"});
  };
  auto serveAndListen = [&](mqtt_client::Client& c) {
    // Comes before the service, so that no answer can be sent unheard.
    EXPECT_TRUE(c.Subscribe("+/+/res/core/" + prefix + "/#", 0, replies.Handler()));
    serve(c);
  };
  // Declared after the inboxes and lambdas that its callbacks use, and so destroyed before them.
  // The callback runs at each connection: once now, again after the restart.
  auto user = mqtt_client::Client::Connect({.address = broker.Address(), .clientId = UniqueName("s")}, serveAndListen,
                                           nullptr);
  ASSERT_TRUE(user.ok()) << user.message();
  ASSERT_TRUE(connections.WaitFor(1));
  broker.Stop();
  // The client got the address once, in Connect, so the broker must come back at the same one to
  // be found.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(connections.WaitFor(2, 20s));
  auto topic = "u1/1/req/core/" + prefix + "/show";
  ASSERT_TRUE(user.value()->Publish(topic, "{}", 0, false));
  // Waiting between the two requests fixes the order of the items. A handler left over from the
  // first connection would answer "1" twice, seen below as a wrong topic or a third item.
  ASSERT_TRUE(replies.WaitFor(1));
  ASSERT_TRUE(user.value()->Publish("u1/2/req/core/" + prefix + "/show", "{}", 0, false));
  ASSERT_TRUE(replies.WaitFor(2));
  auto items = replies.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].topic, "u1/1/res/core/" + prefix + "/show");
  EXPECT_EQ(items[1].topic, "u1/2/res/core/" + prefix + "/show");
}

}  // namespace
}  // namespace core::services
