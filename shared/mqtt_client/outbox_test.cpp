/*
 * Drives an Outbox with no network: a test posts messages, calls Serve with a Send that records
 * topics and ids, and hands those ids back to Complete as the broker's acknowledgements. Results
 * come back through the PublishDone posted with a message, so what was written and what was
 * reported are checked apart. The order of the Serve and Complete calls decides how many slots are
 * free at each turn. The fixture at the end starts its tests with one message written and another
 * still queued.
 */
#include "shared/mqtt_client/outbox.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

// Stands in for the connection: records what each turn writes.
struct Connection {
  std::vector<std::string> written;
  std::vector<std::uintptr_t> ids;
  Status refusal{};  // what writing answers
  // The returned function points back to this Connection, so it reads `refusal` at each write and
  // a test can change the answer between turns. A refused write records neither topic nor id,
  // which keeps `ids[i]` the id of `written[i]`.
  Outbox::Send Send() {
    return [this](const Outbox::Message& m, std::uintptr_t id) {
      if (!refusal) return refusal;
      written.push_back(m.topic);
      ids.push_back(id);
      return Status();
    };
  }
};

struct Posting {
  std::string topic;
  PublishClass kind;
};

// Records each message's outcome by topic.
struct Outcomes {
  std::vector<std::pair<std::string, std::string>> seen;  // topic, "" or the error
  // The callback keeps its own copy of the topic but points to this object, which must outlive the
  // outbox that holds the callback.
  PublishDone For(const std::string& topic) {
    return [this, topic](const Status& st) { seen.emplace_back(topic, st ? "" : st.message()); };
  }
};

TEST(OutboxTest, ATurnWritesTheClassesInOrderEachInItsOwnOrder) {
  const struct {
    const char* name;
    std::vector<Posting> posted;
    std::vector<std::string> written;
  } cases[] = {
      {"awaited before streams before bulk",
       {{"b1", PublishClass::kBulk},
        {"s1", PublishClass::kStream},
        {"b2", PublishClass::kBulk},
        {"a1", PublishClass::kAwaited},
        {"s2", PublishClass::kStream}},
       {"a1", "s1", "s2", "b1", "b2"}},
      {"one class in posting order",
       {{"b1", PublishClass::kBulk}, {"b2", PublishClass::kBulk}, {"b3", PublishClass::kBulk}},
       {"b1", "b2", "b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    int wakes = 0;
    // A window of 1000 is far more than the five messages need, so the class and the posting order
    // alone decide what is written when.
    Outbox outbox(100, 1000, 5s, [&](bool) { ++wakes; });
    for (const auto& p : c.posted) ASSERT_TRUE(outbox.Post({p.topic}, p.kind).ok());
    // The bounds have to suit both cases: five posts with one awaited message among them, and
    // three bulk posts with none.
    EXPECT_GE(wakes, 1);
    EXPECT_LE(wakes, 2) << "one for the idle queues, one for the first awaited message";
    outbox.Serve(connection.Send());
    EXPECT_EQ(connection.written, c.written);
    outbox.Serve(connection.Send());
    EXPECT_EQ(connection.written.size(), c.written.size()) << "each message is written once";
  }
}

TEST(OutboxTest, AFullWindowKeepsAShareForAwaitedMessagesAndEarlierClassesGoFirstWhenItFrees) {
  Connection connection;
  Outcomes outcomes;
  int wakes = 0;
  Outbox outbox(100, 8, 5s, [&](bool) { ++wakes; });
  // Ten messages against seven usable slots: b0 to b6 are written and b7 to b9 wait.
  for (int i = 0; i < 10; ++i) {
    const std::string topic = "b" + std::to_string(i);
    ASSERT_TRUE(outbox.Post({topic, {}, 1, false, outcomes.For(topic)}, PublishClass::kBulk).ok());
  }
  outbox.Serve(connection.Send());
  ASSERT_EQ(connection.written.size(), 7u) << "bulk takes 7 of 8 slots";

  const int before = wakes;
  ASSERT_TRUE(outbox.Post({"s1", {}, 1, false, outcomes.For("s1")}, PublishClass::kStream).ok());
  EXPECT_EQ(wakes, before) << "a stream cannot fit: the next acknowledgement brings a turn";
  ASSERT_TRUE(outbox.Post({"reply", {}, 1, false, outcomes.For("reply")}, PublishClass::kAwaited).ok());
  EXPECT_EQ(wakes, before + 1) << "an awaited message fits in its share";
  outbox.Serve(connection.Send());
  ASSERT_EQ(connection.written.size(), 8u);
  EXPECT_EQ(connection.written.back(), "reply");

  // Eight are outstanding here, b0 to b6 and the reply. Completing b0 leaves seven, still the
  // limit for a stream, so s1 waits on; completing b1 leaves six and makes room for one message.
  outbox.Complete(connection.ids[0], Status());
  outbox.Serve(connection.Send());
  ASSERT_EQ(connection.written.size(), 8u) << "the awaited share stays free of other classes";
  outbox.Complete(connection.ids[1], Status());
  outbox.Serve(connection.Send());
  ASSERT_EQ(connection.written.size(), 9u);
  EXPECT_EQ(connection.written.back(), "s1") << "the stream overtakes the waiting bulk";
  // Nine messages were written, but only the two completed ones have an outcome: writing alone
  // reports nothing.
  EXPECT_EQ(outcomes.seen, (std::vector<std::pair<std::string, std::string>>{{"b0", ""}, {"b1", ""}}));
}

TEST(OutboxTest, WhatWaitedTooLongForRoomFailsAndARefusedWriteFreesItsSlot) {
  Connection connection;
  Outcomes outcomes;
  // Of two slots one is kept for awaited messages, so b0 is written and b1 and b2 wait for room.
  Outbox outbox(100, 2, 5s, nullptr);
  for (const char* topic : {"b0", "b1", "b2"}) {
    ASSERT_TRUE(outbox.Post({topic, {}, 1, false, outcomes.For(topic)}, PublishClass::kBulk).ok());
  }
  outbox.Serve(connection.Send());
  ASSERT_EQ(connection.written, std::vector<std::string>{"b0"});
  // The time is passed in, so nothing sleeps: 6 s is past the 5 s limit. b0, already written, is
  // not among the failures, as the limit is for messages still queued.
  outbox.Serve(connection.Send(), Outbox::Clock::now() + 6s);
  EXPECT_EQ(outcomes.seen, (std::vector<std::pair<std::string, std::string>>{
                               {"b1", "timed out waiting for the broker"}, {"b2", "timed out waiting for the broker"}}));

  outbox.Complete(connection.ids[0], Status());
  outcomes.seen.clear();
  // Both slots are free now. One turn reports a0 and a1 alike, so a refusal does not end the turn.
  connection.refusal = Error{"message too long"};
  ASSERT_TRUE(outbox.Post({"a0", {}, 1, false, outcomes.For("a0")}, PublishClass::kAwaited).ok());
  ASSERT_TRUE(outbox.Post({"a1", {}, 1, false, outcomes.For("a1")}, PublishClass::kAwaited).ok());
  outbox.Serve(connection.Send());
  EXPECT_EQ(outcomes.seen, (std::vector<std::pair<std::string, std::string>>{{"a0", "message too long"},
                                                                             {"a1", "message too long"}}));
  connection.refusal = Status();
  // Had the two refusals kept their slots, the window of two would be full and a2 could not be
  // written.
  ASSERT_TRUE(outbox.Post({"a2"}, PublishClass::kAwaited).ok());
  outbox.Serve(connection.Send());
  EXPECT_EQ(connection.written.back(), "a2") << "refused writes hold no slot";
}

// One message written and outstanding ("out"), one queued behind it.
class OutboxWithOneOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(outbox.Post({"out", {}, 1, false, outcomes.For("out")}, PublishClass::kStream).ok());
    // Serving between the two posts is what sets them apart: the second stays queued for want of a
    // turn, not for want of room.
    outbox.Serve(connection.Send());
    ASSERT_TRUE(outbox.Post({"queued", {}, 1, false, outcomes.For("queued")}, PublishClass::kBulk).ok());
  }
  Connection connection;
  Outcomes outcomes;
  // Declared last and so destroyed first, while the `outcomes` its callbacks point to still
  // exists.
  Outbox outbox{100, 8, 5s, nullptr};
};

TEST_F(OutboxWithOneOutTest, ALostConnectionFailsQueuedAndOutstandingAndRefusesUntilOpen) {
  outbox.Fail("connection lost");
  EXPECT_EQ(outcomes.seen, (std::vector<std::pair<std::string, std::string>>{{"out", "connection lost"},
                                                                             {"queued", "connection lost"}}));
  EXPECT_EQ(outbox.Post({"late"}, PublishClass::kAwaited).message(), "not connected");
  outbox.Complete(connection.ids[0], Status());  // a late acknowledgement finds nothing
  EXPECT_EQ(outcomes.seen.size(), 2u);

  outbox.Open();
  ASSERT_TRUE(outbox.Post({"again"}, PublishClass::kAwaited).ok());
  outbox.Serve(connection.Send());
  EXPECT_EQ(connection.written.back(), "again");
}

TEST_F(OutboxWithOneOutTest, AfterStopNothingRunsAndPostsAreRefused) {
  // No outcome is reported after this, neither for the acknowledged message nor for the queued
  // one, even when Complete and Fail are called.
  outbox.Stop();
  outbox.Serve(connection.Send());
  outbox.Complete(connection.ids[0], Status());
  outbox.Fail("stopped");
  EXPECT_TRUE(outcomes.seen.empty());
  EXPECT_EQ(connection.written.size(), 1u);
  EXPECT_EQ(outbox.Post({"late"}, PublishClass::kAwaited).message(), "the client is stopped");
}

}  // namespace
}  // namespace core::mqtt_client
