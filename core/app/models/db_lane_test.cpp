#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

void StatementLaneTest::expectAWaitingReadHoldsNoWorker(const std::function<bool()>& reads) {
  std::promise<void> locked, release;
  std::thread holder([&, released = release.get_future()]() mutable {
    EXPECT_TRUE(DB().InTransaction([&](Transaction& tx) -> Status {
                      auto lock = tx.Exec(R"(LOCK TABLE "marks" IN ACCESS EXCLUSIVE MODE)");
                      locked.set_value();
                      released.wait();
                      return lock.status();
                    }).ok());
  });
  locked.get_future().wait();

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
  const auto waits = [] {
    return test::Column(R"(SELECT count(*) FROM pg_locks WHERE NOT "granted" AND "database" =
                             (SELECT "oid" FROM pg_database WHERE "datname" = current_database()))");
  };
  ASSERT_TRUE(core::test::Eventually([&] { return waits() != std::vector<std::string>{"0"}; }, 30s));
  answer.Open();
  // Answered while the read still waits (it would end only at its
  // statement time-out otherwise).
  EXPECT_TRUE(core::test::Eventually([&] { return answered.load() || read.load(); }, 60s));
  EXPECT_TRUE(answered.load());
  EXPECT_FALSE(read.load());
  release.set_value();
  holder.join();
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
