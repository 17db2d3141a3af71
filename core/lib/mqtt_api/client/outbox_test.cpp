/*
 * Checks the order in which an Outbox hands messages on, and that its window keeps a slot for
 * awaited ones. Two tests hold the publisher thread inside its first send, queue more messages
 * behind it, then release it and compare the recorded topics. The third lets the window fill up
 * instead and ends by failing what is outstanding.
 */
#include "core/lib/mqtt_api/client/outbox.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

// Stands in for the library: records what is handed on and completes it at
// once, except that it holds the publisher inside the first message until
// released, so the test can queue behind it.
class FakeLibrary {
 public:
  // Runs on the publisher thread. The topic is recorded and announced before the wait, so
  // WaitSent(1) returning means the publisher is held here. Nothing calls Complete, so each
  // message keeps its window slot.
  Status Send(const Outbox::Message& m, std::uintptr_t id) {
    std::unique_lock lock(mu_);
    sent_.push_back(m.topic);
    ids_.push_back(id);
    changed_.notify_all();
    if (sent_.size() == 1) changed_.wait(lock, [this] { return released_; });
    return Status();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    // The timeout turns a message that never arrives into a failed assertion instead of a hang.
    return changed_.wait_for(lock, 10s, [&] { return sent_.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::uintptr_t> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::vector<std::uintptr_t> ids_;
  bool released_ = false;
};

struct Posting {
  std::string topic;
  PublishClass kind;
};

TEST(OutboxTest, ClassesAreServedInOrderAndKeepTheirOwnOrder) {
  const struct {
    const char* name;
    std::vector<Posting> queued;  // while the publisher is held in "first"
    std::vector<std::string> sent;
  } cases[] = {
      {"awaited before streams before bulk",
       {{"b1", PublishClass::kBulk},
        {"s1", PublishClass::kStream},
        {"b2", PublishClass::kBulk},
        {"a1", PublishClass::kAwaited},
        {"s2", PublishClass::kStream}},
       {"first", "a1", "s1", "s2", "b1", "b2"}},
      {"one class in posting order",
       {{"b1", PublishClass::kBulk}, {"b2", PublishClass::kBulk}, {"b3", PublishClass::kBulk}},
       {"first", "b1", "b2", "b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibrary library;
    // The library is declared first, so it outlives the publisher thread that calls into it. A
    // window of 1000 leaves bulk 875 slots, far more than are used here.
    Outbox outbox(100, 1000, 5s, [&](const Outbox::Message& m, std::uintptr_t id) { return library.Send(m, id); });
    ASSERT_TRUE(outbox.Post({"first"}, PublishClass::kBulk).ok());
    // Without this wait the publisher could gather later postings together with "first", and an
    // earlier class would then be sent ahead of it.
    ASSERT_TRUE(library.WaitSent(1));
    for (const auto& p : c.queued) ASSERT_TRUE(outbox.Post({p.topic}, p.kind).ok());
    library.Release();
    ASSERT_TRUE(library.WaitSent(c.sent.size()));
    EXPECT_EQ(library.Sent(), c.sent);
  }
}

TEST(OutboxTest, AStreamOvertakesBulkAlreadyTaken) {
  FakeLibrary library;
  Outbox outbox(100, 1000, 5s, [&](const Outbox::Message& m, std::uintptr_t id) { return library.Send(m, id); });
  // The burst is taken whole; the publisher is held inside its first message.
  for (std::size_t i = 0; i < Outbox::kBurst; ++i) {
    ASSERT_TRUE(outbox.Post({i == 0 ? "first" : "b" + std::to_string(i)}, PublishClass::kBulk).ok());
  }
  ASSERT_TRUE(library.WaitSent(1));
  // The publisher sees this stream message as soon as "first" returns, stops its bulk batch and
  // refills. The order also holds if gathering ended before the whole burst was posted, since
  // refill appends the rest behind the bulk messages held.
  ASSERT_TRUE(outbox.Post({"s1"}, PublishClass::kStream).ok());
  library.Release();
  ASSERT_TRUE(library.WaitSent(Outbox::kBurst + 1));
  const auto sent = library.Sent();
  EXPECT_EQ(sent[1], "s1");
  EXPECT_EQ(sent[2], "b1");
  // 64 bulk messages and one stream message make 65, so the last is b63.
  EXPECT_EQ(sent.back(), "b" + std::to_string(Outbox::kBurst - 1));
}

TEST(OutboxTest, AwaitedMessagesKeepAShareOfAFullWindow) {
  std::mutex mu;
  std::vector<std::string> sent;
  std::condition_variable changed;
  // Never completes: the window fills.
  Outbox outbox(100, 8, 5s, [&](const Outbox::Message& m, std::uintptr_t) {
    std::lock_guard lock(mu);
    sent.push_back(m.topic);
    changed.notify_all();
    return Status();
  });
  std::vector<Status> results;
  // All ten fit in the queue of 100, so no Post blocks; b0 to b6 get slots and b7 waits in admit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(outbox.Post({"b" + std::to_string(i), {}, 1, false, [&](const Status& st) { results.push_back(st); }},
                            PublishClass::kBulk)
                    .ok());
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return sent.size() == 7; }));  // bulk takes 7 of 8 slots
  lock.unlock();
  // Posting it ends b7's wait for room; b7 stays queued and the reply takes the eighth slot.
  ASSERT_TRUE(outbox.Post({"reply"}, PublishClass::kAwaited).ok());
  lock.lock();
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return sent.size() == 8; }));
  // No bulk message can follow the reply yet, because 8 are outstanding and bulk needs fewer than
  // 7.
  EXPECT_EQ(sent.back(), "reply");
  lock.unlock();
  outbox.FailOutstanding("connection lost");
  // The callbacks ran on this thread inside FailOutstanding. The reply was failed too but has no
  // callback, and b7 to b9 can get slots only after the map was emptied, so they add nothing.
  EXPECT_EQ(results.size(), 7u);  // every handed-on bulk message failed once
  for (const auto& st : results) EXPECT_EQ(st.message(), "connection lost");
}

}  // namespace
}  // namespace core::mqtt_client
