#include "shared/mqtt_client/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "shared/mqtt_client/testing/answer_gate.h"

namespace core::mqtt_client {
namespace {

using test::Inbox;
using test::UniqueName;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_BROKER();
    address_ = *test::BrokerAddress();
    client_ = test::ConnectClient(address_, UniqueName("client-test"));
    ASSERT_TRUE(client_);
    prefix_ = UniqueName("client-test");
  }

  // Held after a test's locals, it stops the client before they end: a
  // handler may still be running its last lines when the test has seen
  // what it waited for.
  std::shared_ptr<void> stopClientFirst() {
    return std::shared_ptr<void>(nullptr, [this](void*) { client_.reset(); });
  }

  std::string address_;
  std::string prefix_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, EveryMatchingHandlerGetsOneCopy) {
  Inbox exact, wide;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/a/+", 0, exact.Handler()));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/#", 0, wide.Handler()));
  ASSERT_TRUE(client_->Publish(prefix_ + "/a/b", "1", 0, false));
  ASSERT_TRUE(client_->Publish(prefix_ + "/x", "2", 0, false));
  ASSERT_TRUE(wide.WaitFor(2));
  ASSERT_TRUE(exact.WaitFor(1));
  // A marker after the others: once it is in, nothing else is on its way.
  ASSERT_TRUE(client_->Publish(prefix_ + "/end", "", 0, false));
  ASSERT_TRUE(wide.WaitFor(3));
  ASSERT_EQ(exact.Items().size(), 1u);
  EXPECT_EQ(exact.Items()[0].topic, prefix_ + "/a/b");
  EXPECT_EQ(exact.Items()[0].payload, "1");
  EXPECT_EQ(wide.Items().size(), 3u);
}

TEST_F(ClientTest, SubscribingAFilterAgainReplacesItsHandler) {
  Inbox first, second;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/t", 0, first.Handler()));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/t", 0, second.Handler()));
  ASSERT_TRUE(client_->Publish(prefix_ + "/t", "x", 0, false));
  ASSERT_TRUE(client_->Publish(prefix_ + "/t", "end", 0, false));
  ASSERT_TRUE(second.WaitFor(2));
  EXPECT_EQ(second.Items().size(), 2u);
  EXPECT_TRUE(first.Items().empty());
}

TEST_F(ClientTest, UnsubscribeRemovesTheHandler) {
  Inbox gone, marker;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/gone", 0, gone.Handler()));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/marker", 0, marker.Handler()));
  ASSERT_TRUE(client_->Unsubscribe({prefix_ + "/gone"}));
  ASSERT_TRUE(client_->Publish(prefix_ + "/gone", "x", 0, false));
  ASSERT_TRUE(client_->Publish(prefix_ + "/marker", "x", 0, false));
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_TRUE(gone.Items().empty());
}

TEST_F(ClientTest, HandsMessagesOverOneAtATimeInArrivalOrder) {
  constexpr int kCount = 300;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Inbox inbox;
  const auto stopFirst = stopClientFirst();
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/seq", 1, [&](Client& c, const Delivery& d) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inbox.Add(d);
    inside.fetch_sub(1);
    (void)c;
  }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client_->Publish(prefix_ + "/seq", std::to_string(i), 1, false));
  }
  ASSERT_TRUE(inbox.WaitFor(kCount));
  auto items = inbox.Items();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(items[i].payload, std::to_string(i));
  EXPECT_FALSE(overlapped);
}

// A handler that holds its first message until the test lets it go, and
// keeps every message in `inbox`. It must outlive the client it is
// subscribed on; LetGoFirst, held after the client, lets go before that
// client stops, whatever fails (a stop waits for running handlers).
class HeldHandler {
 public:
  explicit HeldHandler(Inbox& inbox) : inbox_(inbox), released_(release_.get_future().share()) {}
  MessageHandler Handler() {
    return [this](Client&, const Delivery& d) {
      if (first_.exchange(false)) {
        entered_.set_value();
        released_.wait();
      }
      inbox_.Add(d);
    };
  }
  // True once the first message is held.
  bool Entered() { return entered_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void LetGo() {
    if (!releasedYet_.exchange(true)) release_.set_value();
  }
  std::shared_ptr<void> LetGoFirst() {
    return std::shared_ptr<void>(nullptr, [this](void*) { LetGo(); });
  }

 private:
  Inbox& inbox_;
  std::promise<void> entered_, release_;
  std::shared_future<void> released_;
  std::atomic<bool> first_{true}, releasedYet_{false};
};

TEST_F(ClientTest, AFiltersQueueIsBoundedByBytes) {
  using namespace std::chrono_literals;
  constexpr std::size_t kPayload = 30'000;
  std::promise<void> ended;
  Inbox inbox;
  HeldHandler held(inbox);
  auto c = Client::Connect({.address = address_, .clientId = UniqueName("client-test"), .maxQueuedBytes = 100'000},
                           nullptr, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  const auto letGoFirst = held.LetGoFirst();
  ASSERT_TRUE((*c)->Subscribe(prefix_ + "/big", 0, held.Handler()));
  // Called in arrival order on the network thread: every message before it is queued or dropped.
  ASSERT_TRUE((*c)->SubscribeDirect(prefix_ + "/end", 0, [&](Client&, Delivery&&) { ended.set_value(); }));
  const std::string payload(kPayload, 'x');
  ASSERT_TRUE(client_->Publish(prefix_ + "/big", payload, 1, false));
  ASSERT_TRUE(held.Entered());
  // With the handler held, three of the ten fit the queue's bytes.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client_->Publish(prefix_ + "/big", payload, 1, false));
  ASSERT_TRUE(client_->Publish(prefix_ + "/end", "", 1, false));
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ((*c)->Dropped(), 7u);
  held.LetGo();
  ASSERT_TRUE(inbox.WaitFor(4));
  c->reset();
  EXPECT_EQ(inbox.Items().size(), 4u);
}

// Held back instead of dropped: a full queue stops the reading for longer
// than a keep-alive and its ping's time-out together, and every message
// still comes, in order, on the same connection.
TEST_F(ClientTest, AFullQueueHoldsReadingBackInsteadOfDropping) {
  using namespace std::chrono_literals;
  constexpr int kCount = 10;
  auto numbered = [](int i) { return std::to_string(i) + std::string(30'000, 'x'); };
  std::atomic<int> lost{0};
  Inbox inbox;
  HeldHandler held(inbox);
  auto c = Client::Connect({.address = address_, .clientId = UniqueName("client-test"), .keepAlive = 2s,
                            .maxQueuedBytes = 100'000, .holdWhenFull = true},
                           nullptr, [&](Client&, const std::string&) { ++lost; });
  ASSERT_TRUE(c.ok()) << c.message();
  const auto letGoFirst = held.LetGoFirst();
  ASSERT_TRUE((*c)->Subscribe(prefix_ + "/big", 1, held.Handler()));
  ASSERT_TRUE(client_->Publish(prefix_ + "/big", numbered(0), 1, false));
  ASSERT_TRUE(held.Entered());
  // Four fill the queue's bytes; the rest wait at the broker and in the socket.
  for (int i = 1; i <= kCount; ++i) ASSERT_TRUE(client_->Publish(prefix_ + "/big", numbered(i), 1, false));
  std::this_thread::sleep_for(6s);
  held.LetGo();
  ASSERT_TRUE(inbox.WaitFor(kCount + 1));
  auto items = inbox.Items();
  for (int i = 0; i <= kCount; ++i) EXPECT_EQ(items[i].payload, numbered(i)) << i;
  EXPECT_EQ((*c)->Dropped(), 0u);
  EXPECT_EQ(lost, 0);
  c->reset();
}

// One subscription of several filters: their retained messages, then live
// ones, all through one handler in one order.
TEST_F(ClientTest, SubscribeAllTakesEveryFilterWithItsRetainedMessages) {
  const std::string retained[] = {prefix_ + "/a/1", prefix_ + "/b/1"};
  for (const auto& t : retained) ASSERT_TRUE(client_->Publish(t, "kept", 1, true));
  const std::shared_ptr<void> clear(nullptr, [&](void*) {
    for (const auto& t : retained) client_->Publish(t, "", 1, true);
  });
  Inbox inbox;
  auto reader = test::ConnectClient(address_, UniqueName("client-test"));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->SubscribeAll({}, 0, inbox.Handler(), "both"));
  ASSERT_TRUE(reader->SubscribeAll({prefix_ + "/a/#", prefix_ + "/b/#"}, 1, inbox.Handler(), "both"));
  ASSERT_TRUE(inbox.WaitFor(2));
  ASSERT_TRUE(client_->Publish(prefix_ + "/a/2", "live", 1, false));
  ASSERT_TRUE(inbox.WaitFor(3));
  reader.reset();
  auto items = inbox.Items();
  ASSERT_EQ(items.size(), 3u);
  std::set<std::string> kept;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(items[i].retained);
    kept.insert(items[i].topic);
  }
  EXPECT_EQ(kept, std::set<std::string>(std::begin(retained), std::end(retained)));
  EXPECT_EQ(items[2].topic, prefix_ + "/a/2");
  EXPECT_FALSE(items[2].retained);
}

// A direct handler gets every message in order, on one thread, with the
// message to keep; a queued handler subscribed later replaces it.
TEST_F(ClientTest, DirectHandlersGetMessagesInOrderOnTheNetworkThread) {
  constexpr int kCount = 300;
  std::mutex mu;
  std::vector<std::string> got;
  std::set<std::thread::id> threads;
  std::condition_variable all;
  ASSERT_TRUE(client_->SubscribeDirect(prefix_ + "/direct", 1, [&](Client&, Delivery&& d) {
    std::lock_guard lock(mu);
    got.push_back(std::move(d.payload));
    threads.insert(std::this_thread::get_id());
    all.notify_all();
  }));
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(client_->Publish(prefix_ + "/direct", std::to_string(i), 1, false));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(all.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= kCount; }));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  }
  Inbox queued;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/direct", 1, queued.Handler()));
  ASSERT_TRUE(client_->Publish(prefix_ + "/direct", "later", 1, false));
  ASSERT_TRUE(queued.WaitFor(1));
  EXPECT_EQ(queued.Items()[0].payload, "later");
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
}

TEST_F(ClientTest, HandlersMayWaitForTheBroker) {
  // A handler that publishes and waits would stall the network thread.
  Inbox echoes, outcomes;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/echo", 0, echoes.Handler()));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/ask", 0, [&](Client& c, const Delivery& d) {
    Inbox late;
    EXPECT_TRUE(c.Subscribe(prefix_ + "/late", 0, late.Handler()));
    Status published = c.Publish(prefix_ + "/echo", d.payload, 1, false);
    // The echo may come in before the acknowledgement: the handler's end is awaited.
    outcomes.Add({.topic = published ? "published" : published.message()});
  }));
  ASSERT_TRUE(client_->Publish(prefix_ + "/ask", "hello", 0, false));
  ASSERT_TRUE(echoes.WaitFor(1));
  EXPECT_EQ(echoes.Items()[0].payload, "hello");
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.Items()[0].topic, "published");
}

TEST_F(ClientTest, AHandlerMayWaitForAReplyWhileOtherFiltersFlow) {
  // The asking handler waits for an answer that comes back on another
  // filter; meanwhile a third filter's messages keep coming in.
  std::mutex mu;
  std::condition_variable answered;
  bool gotAnswer = false;
  Inbox flow, outcome;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/answer", 0, [&](Client&, const Delivery&) {
    std::lock_guard lock(mu);
    gotAnswer = true;
    answered.notify_all();
  }));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/flow", 0, flow.Handler()));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/ask", 0, [&](Client& c, const Delivery&) {
    EXPECT_TRUE(c.Publish(prefix_ + "/flow", "while asking", 0, false));
    EXPECT_TRUE(flow.WaitFor(1));
    EXPECT_TRUE(c.Publish(prefix_ + "/answer", "42", 0, false));
    bool ok = false;
    {
      // Released before the outcome is in: the test's locals end with it.
      std::unique_lock lock(mu);
      ok = answered.wait_for(lock, std::chrono::seconds(10), [&] { return gotAnswer; });
    }
    outcome.Add({.topic = ok ? "answered" : "timed out"});
  }));
  ASSERT_TRUE(client_->Publish(prefix_ + "/ask", "?", 0, false));
  ASSERT_TRUE(outcome.WaitFor(1, std::chrono::seconds(20)));
  EXPECT_EQ(outcome.Items()[0].topic, "answered");
}

TEST_F(ClientTest, FiltersOfOneGroupShareTheArrivalOrder) {
  constexpr int kCount = 200;
  Inbox inbox;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto handler = [&](Client&, const Delivery& d) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inbox.Add(d);
    inside.fetch_sub(1);
  };
  const auto stopFirst = stopClientFirst();
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/g/+", 1, handler, "group"));
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/g", 1, handler, "group"));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client_->Publish(prefix_ + (i % 2 ? "/g" : "/g/x"), std::to_string(i), 1, false));
  }
  ASSERT_TRUE(inbox.WaitFor(kCount));
  auto items = inbox.Items();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(items[i].payload, std::to_string(i));
  EXPECT_FALSE(overlapped);
}

TEST_F(ClientTest, ConnectedHandlerRunsOffTheNetworkThreadAndMaySubscribe) {
  Inbox inbox;
  std::string topic = prefix_ + "/on-connect";
  auto c = Client::Connect({.address = address_, .clientId = UniqueName("client-test")},
                           [&](Client& self) {
                             EXPECT_TRUE(self.Subscribe(topic, 0, inbox.Handler()));
                             EXPECT_TRUE(self.Publish(topic, "ready", 0, false));
                           },
                           nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Items()[0].payload, "ready");
}

TEST_F(ClientTest, UnawaitedPublicationsKeepTheirOrderAndEachCompletesOnce) {
  // A small cap makes the publisher wait for room again and again.
  auto c = Client::Connect({.address = address_, .clientId = UniqueName("client-test"), .maxUnawaited = 4}, nullptr,
                           nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  Inbox inbox;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/u", 1, inbox.Handler()));
  constexpr int kCount = 300;
  std::mutex mu;
  std::condition_variable allDone;
  int ok = 0, failed = 0;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(c.value()->PublishUnawaited(prefix_ + "/u", std::to_string(i), 1, false, [&](const Status& st) {
      std::lock_guard lock(mu);
      ++(st ? ok : failed);
      allDone.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(allDone.wait_for(lock, std::chrono::seconds(30), [&] { return ok + failed == kCount; }));
  }
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(inbox.WaitFor(kCount));
  auto items = inbox.Items();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(items[i].payload, std::to_string(i));
}

// Under steady incoming traffic the network thread ticks, and posts that
// come during a tick, as it ends or between ticks ask for no wake-up of
// their own: every one must still go out, awaited or not.
TEST_F(ClientTest, PostsSpreadOverSteadyTrafficAllGoOut) {
  // Declared before the clients whose handlers and completions use them.
  Inbox inbox;
  std::atomic<int> completed{0};
  const auto stopFirst = stopClientFirst();
  auto noise = test::ConnectClient(address_, UniqueName("client-test"));
  ASSERT_TRUE(noise);
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/noise", 0, [](Client&, const Delivery&) {}));
  ASSERT_TRUE(noise->Subscribe(prefix_ + "/p", 1, inbox.Handler()));
  std::atomic<bool> quiet{false};
  std::thread talking([&] {
    while (!quiet) {
      (void)noise->PublishUnawaited(prefix_ + "/noise", "x", 0, false, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const int qos = i % 3 == 2 ? 0 : 1;
    if (i % 5 == 0) {
      EXPECT_TRUE(client_->Publish(prefix_ + "/p", std::to_string(i), qos, false));
      ++completed;
    } else {
      EXPECT_TRUE(client_->PublishUnawaited(prefix_ + "/p", std::to_string(i), qos, false,
                                            [&](const Status& st) { completed += st.ok(); }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 500));
  }
  EXPECT_TRUE(inbox.WaitFor(kCount)) << inbox.Items().size() << " of " << kCount;
  quiet = true;
  talking.join();
  for (int i = 0; i < 3000 && completed < kCount; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(completed.load(), kCount);
}

TEST_F(ClientTest, EveryQoSGoesBothWays) {
  struct Case {
    int publish;
    int subscribe;
  };
  for (const Case c : {Case{0, 2}, Case{1, 1}, Case{1, 2}, Case{2, 2}, Case{2, 1}, Case{2, 0}}) {
    SCOPED_TRACE("publish QoS " + std::to_string(c.publish) + ", subscribe QoS " + std::to_string(c.subscribe));
    const std::string topic = prefix_ + "/qos/" + std::to_string(c.publish) + std::to_string(c.subscribe);
    Inbox inbox;
    ASSERT_TRUE(client_->Subscribe(topic, c.subscribe, inbox.Handler()));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client_->Publish(topic, std::to_string(i), c.publish, i == 19));
    ASSERT_TRUE(inbox.WaitFor(20));
    auto items = inbox.Items();
    ASSERT_EQ(items.size(), 20u);  // QoS 2 comes once, however the broker sends it
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(items[i].payload, std::to_string(i));
      EXPECT_EQ(items[i].qos, std::min(c.publish, c.subscribe));
    }
    ASSERT_TRUE(client_->Unsubscribe({topic}));  // before the inbox goes
    ASSERT_TRUE(client_->Publish(topic, "", 0, true));  // clears the retained message
  }
}

TEST_F(ClientTest, APayloadLargerThanOneReadArrivesWhole) {
  Inbox inbox;
  ASSERT_TRUE(client_->Subscribe(prefix_ + "/big", 1, inbox.Handler()));
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(client_->Publish(prefix_ + "/big", big, 1, false));
  ASSERT_TRUE(client_->Publish(prefix_ + "/big", "after", 1, false));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_TRUE(inbox.Items()[0].payload == big);
  EXPECT_EQ(inbox.Items()[1].payload, "after");
}

TEST(ClientConnect, FailsWithoutABroker) {
  auto address = "tcp://127.0.0.1:" + std::to_string(test::FreePort());
  auto c = Client::Connect({.address = address, .clientId = UniqueName("client-test")}, nullptr, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.message().empty());
}

TEST(ClientConnect, GivesUpTheFirstConnectionWhenAsked) {
  // A listener that never answers CONNECT keeps the client waiting.
  test::SilentListener silent;
  std::atomic<bool> giveUp{false};
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    giveUp = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto c = Client::Connect({.address = silent.Address(),
                            .clientId = UniqueName("client-test"),
                            .giveUp = [&] { return giveUp.load(); }},
                           nullptr, nullptr);
  asker.join();
  EXPECT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ClientConnect, AMalformedAddressIsAnError) {
  auto c = Client::Connect({.address = "nonsense://x", .clientId = UniqueName("client-test")}, nullptr, nullptr);
  EXPECT_FALSE(c.ok());
}

TEST(ClientReconnect, ReportsTheLossAndReconnectsByItself) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  Inbox events;
  auto note = [&](const std::string& what) { events.Add({.topic = what}); };
  auto c = Client::Connect({.address = broker.Address(), .clientId = UniqueName("client-test")},
                           [&](Client&) { note("connected"); },
                           [&](Client&, const std::string& cause) {
                             EXPECT_FALSE(cause.empty());
                             note("lost");
                           });
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_TRUE(events.WaitFor(1));
  broker.Stop();
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_FALSE(c.value()->IsConnected());
  EXPECT_FALSE(c.value()->Publish("x", "y", 0, false));
  std::atomic<int> completions{0};
  EXPECT_FALSE(c.value()->PublishUnawaited("x", "y", 1, false, [&](const Status&) { ++completions; }));
  // A failed subscription leaves no handler behind.
  Inbox stale, fresh;
  EXPECT_FALSE(c.value()->Subscribe("x/#", 0, stale.Handler()));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(events.WaitFor(3, std::chrono::seconds(20)));
  ASSERT_TRUE(c.value()->Subscribe("x/1", 0, fresh.Handler()));
  ASSERT_TRUE(c.value()->Publish("x/1", "z", 0, false));
  ASSERT_TRUE(fresh.WaitFor(1));
  EXPECT_TRUE(stale.Items().empty());
  auto items = events.Items();
  EXPECT_EQ(items[0].topic, "connected");
  EXPECT_EQ(items[1].topic, "lost");
  EXPECT_EQ(items[2].topic, "connected");
  EXPECT_TRUE(c.value()->IsConnected());
  EXPECT_EQ(completions, 0);  // a publication that was not handed on never completes
}

// A stopping process whose client id the next one takes over must not take
// it back.
TEST(ClientReconnect, OnceReconnectionEndedALostConnectionStaysLost) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  const std::string id = UniqueName("client-test");
  Inbox events;
  auto c = Client::Connect({.address = broker.Address(), .clientId = id},
                           [&](Client&) { events.Add({.topic = "connected"}); },
                           [&](Client&, const std::string&) { events.Add({.topic = "lost"}); });
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_TRUE(events.WaitFor(1));
  c.value()->EndReconnection();
  ASSERT_TRUE(c.value()->Publish("client-test/still", "up", 1, false));

  std::atomic<int> successorLost{0};
  auto successor = Client::Connect({.address = broker.Address(), .clientId = id}, nullptr,
                                   [&](Client&, const std::string&) { ++successorLost; });
  ASSERT_TRUE(successor.ok()) << successor.message();
  ASSERT_TRUE(events.WaitFor(2));
  // Well past the first reconnection's pause of 1 s.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(events.Items().size(), 2u);
  EXPECT_EQ(successorLost.load(), 0);
  EXPECT_TRUE(successor.value()->IsConnected());
  EXPECT_FALSE(c.value()->IsConnected());
  EXPECT_TRUE(c.value()->Disconnect());
}

// The will goes out when the connection drops or is taken over, never after
// a Disconnect.
TEST(ClientWill, TheBrokerPublishesItOnlyForAConnectionEndedWithoutDisconnect) {
  KYV_REQUIRE_BROKER();
  const std::string address = *test::BrokerAddress();
  const std::string topic = UniqueName("client-test/will");
  Inbox wills;
  auto watcher = test::ConnectClient(address, UniqueName("client-test"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Subscribe(topic + "/#", 1, wills.Handler()));
  auto withWill = [&](const std::string& id, const std::string& payload) {
    return Client::Connect({.address = address, .clientId = id,
                            .will = LastWill{.topic = topic + "/" + payload, .payload = payload, .qos = 1}},
                           nullptr, nullptr);
  };
  const std::string takenId = UniqueName("client-test");
  auto disconnected = withWill(UniqueName("client-test"), "disconnected");
  auto dropped = withWill(UniqueName("client-test"), "dropped");
  auto taken = withWill(takenId, "taken");
  ASSERT_TRUE(disconnected.ok() && dropped.ok() && taken.ok());
  EXPECT_TRUE((*disconnected)->Disconnect());
  dropped->reset();  // no DISCONNECT
  (*taken)->EndReconnection();  // it must not take its id back
  auto successor = Client::Connect({.address = address, .clientId = takenId}, nullptr, nullptr);
  ASSERT_TRUE(successor.ok()) << successor.message();
  ASSERT_TRUE(wills.WaitFor(2, std::chrono::seconds(30)));
  // A marker behind them: a will of the disconnected client would be in by now.
  ASSERT_TRUE(watcher->Publish(topic + "/end", "end", 1, false));
  ASSERT_TRUE(wills.WaitFor(3, std::chrono::seconds(30)));
  std::multiset<std::string> got;
  for (const auto& d : wills.Items()) got.insert(d.payload);
  EXPECT_EQ(got, (std::multiset<std::string>{"dropped", "taken", "end"}));
}

// A broker that hangs keeps the socket open: only the unanswered ping shows
// the loss, and the client comes back once the broker does.
TEST(ClientReconnect, AnUnansweredPingCountsAsALostConnection) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  Inbox events;
  auto c = Client::Connect({.address = broker.Address(), .clientId = UniqueName("client-test"),
                            .keepAlive = std::chrono::seconds(1), .pingTimeout = std::chrono::seconds(1)},
                           [&](Client&) { events.Add({.topic = "connected"}); },
                           [&](Client&, const std::string& cause) { events.Add({.topic = "lost", .payload = cause}); });
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_TRUE(events.WaitFor(1));
  broker.Pause();
  ASSERT_TRUE(events.WaitFor(2, std::chrono::seconds(30)));
  broker.Resume();
  EXPECT_EQ(events.Items()[1].topic, "lost");
  EXPECT_EQ(events.Items()[1].payload, "no PINGRESP from the broker");
  ASSERT_TRUE(events.WaitFor(3, std::chrono::seconds(60)));
  EXPECT_EQ(events.Items()[2].topic, "connected");
}

// The broker may still send what a subscription that failed here asked for.
TEST(ClientUnmatched, MessagesNoFilterMatchesGoToTheUnmatchedHandler) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  Inbox unmatched, stale;
  auto c = Client::Connect({.address = broker.Address(), .clientId = UniqueName("client-test"),
                            .unmatched = [&](const Delivery& d) { unmatched.Add(d); }},
                           nullptr, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  // The SUBSCRIBE goes out, but its answer comes only after the wait ended.
  broker.Pause();
  EXPECT_FALSE(c.value()->Subscribe("orphan/t", 1, stale.Handler(), std::chrono::seconds(1)));
  broker.Resume();
  ASSERT_TRUE(c.value()->Publish("orphan/t", "x", 1, false));
  ASSERT_TRUE(unmatched.WaitFor(1));
  EXPECT_EQ(unmatched.Items()[0].topic, "orphan/t");
  EXPECT_TRUE(stale.Items().empty());
}

// A request waiting for a hung broker's acknowledgement holds up no task
// woken on its worker.
TEST(ClientPublish, AnAwaitedPublicationSuspendsItsTask) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  auto c = Client::Connect({.address = broker.Address(), .clientId = UniqueName("client-test"),
                            .keepAlive = std::chrono::seconds(600), .connectTimeout = std::chrono::seconds(600),
                            .maxTasks = 1, .taskWaits = TaskPool::Waits::kSuspend},
                           nullptr, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  Client* client = c.value().get();
  test::AnswerGate gate;
  std::atomic<bool> answered{false};
  std::promise<void> started;
  std::promise<Status> published;
  ASSERT_TRUE(client->Tasks().Post("reader", [&] {
    gate.Await();
    answered = true;
  }));
  ASSERT_TRUE(test::Eventually([&] { return client->Tasks().Suspended() == 1; }, std::chrono::seconds(30)));
  broker.Pause();
  ASSERT_TRUE(client->Tasks().Post("publisher", [&] {
    started.set_value();
    published.set_value(client->Publish("client-test/held", "x", 1, false));
  }));
  started.get_future().wait();
  gate.Open();
  // Answered while the broker still holds the acknowledgement back.
  EXPECT_TRUE(test::Eventually([&] { return answered.load(); }, std::chrono::seconds(30)));
  broker.Resume();
  EXPECT_TRUE(published.get_future().get().ok());
}

// A task waiting for a hung broker's acknowledgement would otherwise hold
// the client's stop up for the whole connect time-out.
TEST(ClientStop, APublicationStillAwaitedEndsAsTheClientStops) {
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  auto c = Client::Connect({.address = broker.Address(), .clientId = UniqueName("client-test"),
                            .keepAlive = std::chrono::seconds(600), .connectTimeout = std::chrono::seconds(600)},
                           nullptr, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  Client* client = c.value().get();  // lives until the stop has joined the task
  broker.Pause();
  std::promise<void> started;
  std::promise<Status> published;
  ASSERT_TRUE(client->Tasks().Post([&] {
    started.set_value();
    published.set_value(client->Publish("client-test/hung", "x", 1, false));
  }));
  started.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { c.value().reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  broker.Resume();
  stopped.wait();
  EXPECT_EQ(published.get_future().get().message(), "the client is stopped");
}

}  // namespace
}  // namespace core::mqtt_client
