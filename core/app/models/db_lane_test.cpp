#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/db.h"
#include "core/app/models/db_test_support.h"
#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/mqtt_client/testing/answer_gate.h"

namespace core::models {
namespace {

using namespace std::chrono_literals;
using mqtt_client::TaskPool;

// Statements of the test's database that wait for a lock.
int waitingOnLocks() {
  const auto n = test::Column(R"(SELECT count(*) FROM pg_locks WHERE NOT "granted" AND "database" =
                                   (SELECT "oid" FROM pg_database WHERE "datname" = current_database()))");
  return n.empty() ? 0 : std::stoi(n.front());
}

// The test's own transaction holds the table "marks" locked until Release
// (or the end).
class MarksLocked {
 public:
  MarksLocked() {
    std::promise<void> locked;
    holder_ = std::thread([this, &locked, released = release_.get_future()] {
      EXPECT_TRUE(DB().InTransaction([&](Transaction& tx) -> Status {
                        auto lock = tx.Exec(R"(LOCK TABLE "marks" IN ACCESS EXCLUSIVE MODE)");
                        locked.set_value();
                        released.wait_for(120s);
                        return lock.status();
                      }).ok());
    });
    locked.get_future().wait();
  }
  ~MarksLocked() { Release(); }
  void Release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

class StatementLaneTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(DB().Exec(R"(CREATE TABLE "marks" ("name" text))").ok());
  }
  // The test's own transaction holds the table's lock; a request's read
  // (`reads`, true when it succeeded) waits for it while a request woken on
  // the same worker is answered.
  void expectAWaitingReadHoldsNoWorker(const std::function<bool()>& reads);
};

// What the statements of request tasks came to.
struct Outcomes {
  std::mutex mu;
  int ok = 0, busy = 0, other = 0;  // guarded by mu
  int noted = 0;                    // refusals their request knew of; guarded by mu
  void Add(const Result<Rows>& rows) {
    const bool noted = StatementRefusals::Noted();
    std::lock_guard lock(mu);
    if (rows.ok()) ++ok;
    else if (rows.message() == kStatementsBusy) ++busy;
    else ++other;
    this->noted += noted;
  }
  int Ended() {
    std::lock_guard lock(mu);
    return ok + busy + other;
  }
};

// `count` requests of `asker`, each reading the table "marks" once.
void readMarks(TaskPool& pool, const std::string& asker, int count, Outcomes& outcomes) {
  for (int i = 0; i < count; ++i) {
    pool.Post(asker, [&outcomes] {
      const StatementRefusals refusals;
      outcomes.Add(DB().Exec(R"(SELECT count(*) FROM "marks")"));
    });
  }
}

TEST_F(StatementLaneTest, AFewClientsWaitingOnALockLeaveStatementThreadsForOthers) {
  MarksLocked locked;
  TaskPool pool(32, TaskPool::kUnbounded, 4, TaskPool::Waits::kSuspend);
  Outcomes waiting;
  for (const char* asker : {"a", "b", "c", "d"}) readMarks(pool, asker, 3, waiting);
  ASSERT_TRUE(core::test::Eventually([] { return waitingOnLocks() >= 8; }, 30s)) << waitingOnLocks();
  std::atomic<bool> answered{false};
  pool.Post("other", [&] { answered = DB().Exec("SELECT 1").ok(); });
  // Answered while the lock is held (the holder lets go only below).
  EXPECT_TRUE(core::test::Eventually([&] { return answered.load() || waiting.Ended() > 0; }, 20s));
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(waiting.Ended(), 0);
  locked.Release();
  ASSERT_TRUE(core::test::Eventually([&] { return waiting.Ended() == 12; }, 60s)) << waiting.Ended();
  EXPECT_EQ(waiting.ok, 12);
}

TEST_F(StatementLaneTest, AClientsStatementsBeyondItsShareAreRefusedBusyNotRun) {
  MarksLocked locked;
  TaskPool pool(32, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  Outcomes flood;
  readMarks(pool, "flood", 7, flood);
  // 2 wait on the lock, 4 wait for their turn, the seventh is refused at
  // once: run inline, it would wait on the lock too.
  ASSERT_TRUE(core::test::Eventually([&] { return flood.Ended() == 1; }, 30s)) << flood.Ended();
  {
    std::lock_guard lock(flood.mu);
    EXPECT_EQ(flood.busy, 1);
    EXPECT_EQ(flood.noted, 1);
  }
  EXPECT_TRUE(core::test::Eventually([] { return waitingOnLocks() == 2; }, 30s)) << waitingOnLocks();
  locked.Release();
  ASSERT_TRUE(core::test::Eventually([&] { return flood.Ended() == 7; }, 60s)) << flood.Ended();
  EXPECT_EQ(flood.ok, 6);
  EXPECT_EQ(flood.noted, 1);
}

void StatementLaneTest::expectAWaitingReadHoldsNoWorker(const std::function<bool()>& reads) {
  MarksLocked locked;

  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  core::test::AnswerGate answer;
  std::atomic<bool> answered{false}, read{false}, readOk{false};
  pool.Post("reader", [&] {
    answer.Await();
    answered = true;
  });
  ASSERT_TRUE(core::test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  pool.Post("counter", [&] {
    readOk = reads();
    read = true;
  });
  // The read waits on the lock.
  ASSERT_TRUE(core::test::Eventually([] { return waitingOnLocks() > 0; }, 30s));
  answer.Open();
  // Answered while the read still waits (it would end only at its
  // statement time-out otherwise).
  EXPECT_TRUE(core::test::Eventually([&] { return answered.load() || read.load(); }, 60s));
  EXPECT_TRUE(answered.load());
  EXPECT_FALSE(read.load());
  locked.Release();
  ASSERT_TRUE(core::test::Eventually([&] { return read.load(); }, 30s));
  EXPECT_TRUE(readOk.load());
}

TEST_F(StatementLaneTest, AStatementWaitingOnALockHoldsUpNoTaskOfItsWorker) {
  expectAWaitingReadHoldsNoWorker([] { return DB().Exec(R"(SELECT count(*) FROM "marks")").ok(); });
}

TEST_F(StatementLaneTest, ATransactionWaitingOnALockHoldsUpNoTaskOfItsWorker) {
  expectAWaitingReadHoldsNoWorker([] {
    return DB().InTransaction([](Transaction& tx) { return tx.Exec(R"(SELECT count(*) FROM "marks")").status(); }).ok();
  });
}

}  // namespace
}  // namespace core::models
