// The installation's lock on the test database: a second taker waits until
// the first frees it; a holder whose session ends takes it again, unless
// another was waiting and got it first.

#include "core/app/models/serving_lock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/app/models/db_test_support.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"

namespace core::models {
namespace {

using namespace std::chrono_literals;

// Looks for the same two-part key that ServingLock takes, in the current database only. The
// `granted` condition is left out so that sessions() can append it either way.
constexpr const char* kHolders =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND classid = 1803123295::oid"
    " AND objid = 1668248165::oid AND objsubid = 2"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

class ServingLockTest : public test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
  }

  std::string text() const {
    const auto c = test::TestDbConfig();
    return ConnectionText({c.Host, c.Port, c.Username, c.Database, c.Password, c.GetSSLMode()});
  }
  std::unique_ptr<ServingLock> take() {
    auto lock = ServingLock::Take(text(), 10s, [this](const std::string&) { ++lost_; });
    EXPECT_TRUE(lock.ok()) << lock.message();
    return lock ? std::move(*lock) : nullptr;
  }
  // The sessions holding the lock ("granted") or waiting for it.
  std::vector<std::string> sessions(bool granted) {
    return test::Column(std::string(kHolders) + " AND granted = " + (granted ? "true" : "false"));
  }
  // Ends the holder's session on the server, as a lost connection would. The ASSERT leaves only
  // this function, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void endHolder() {
    auto holders = sessions(true);
    ASSERT_EQ(holders.size(), 1u);
    test::Column("SELECT pg_terminate_backend(" + holders[0] + ")");
  }

  // Raised in the lock's watcher thread and read in the test's, hence atomic. As a fixture member
  // it outlives the locks, which are locals of the test bodies.
  std::atomic<int> lost_{0};
};

TEST_F(ServingLockTest, ASecondTakerWaitsUntilTheFirstFreesIt) {
  auto first = take();
  std::atomic<bool> freed{false};
  // Written by the taker thread and read only after join, so it needs no atomic; the same goes for
  // `second`.
  bool freedBeforeTaken = false;
  std::unique_ptr<ServingLock> second;
  std::thread taker([&] {
    second = take();
    freedBeforeTaken = freed.load();
  });
  // The log line shows that the second Take has met the held lock; freeing the first any earlier
  // could let the test pass without a wait.
  EXPECT_TRUE(AwaitLogged("Another core serves this installation: waiting for it to end"));
  // Set before the release: a second taker that got the lock too early would still see false.
  freed = true;
  first.reset();
  taker.join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(freedBeforeTaken);
  EXPECT_TRUE(Logged("The core before has let the lock go"));
  EXPECT_EQ(sessions(true).size(), 1u);
}

TEST_F(ServingLockTest, AHolderWhoseSessionEndsTakesItAgain) {
  auto lock = take();
  const auto before = sessions(true);
  ASSERT_NO_FATAL_FAILURE(endHolder());
  EXPECT_TRUE(AwaitLogged("Holds the installation's lock again"));
  EXPECT_TRUE(Logged("Lost the database connection that holds the installation's lock"));
  const auto after = sessions(true);
  ASSERT_EQ(after.size(), 1u);
  // A different backend pid proves that the lock was taken again on a new session.
  EXPECT_NE(after, before);
  EXPECT_EQ(lost_.load(), 0);
}

TEST_F(ServingLockTest, AHolderWhoseLockAnotherGotFirstIsLost) {
  auto lock = take();
  const auto c = test::TestDbConfig();
  // A plain connection plays the other core. Its blocking pg_advisory_lock queues in the server,
  // so it is granted the lock as the holder's session ends, ahead of the holder's polling.
  pqxx::connection other(::core::test::ConnectionString(*::core::test::Postgres(), c.Database));
  std::thread waiting([&] {
    pqxx::nontransaction tx(other);
    tx.exec("SELECT pg_advisory_lock(1803123295, 1668248165)");
  });
  // The holder may be ended only once the other session is queued, or it could win its lock back.
  ASSERT_TRUE(::core::test::Eventually([&] { return sessions(false).size() == 1; }, 30s));
  ASSERT_NO_FATAL_FAILURE(endHolder());
  waiting.join();
  EXPECT_TRUE(::core::test::Eventually([&] { return lost_.load() == 1; }, 30s)) << ::testing::PrintToString(Log());
  EXPECT_EQ(sessions(true), std::vector<std::string>{std::to_string(other.backendpid())});
}

}  // namespace
}  // namespace core::models
