// `core` in cloud mode answers a client while 12 reads of four other client
// ids wait on a table another session holds locked: each client id runs at
// most its small share of the statement threads, so the waiters leave
// threads for everyone else, and once the lock ends the waiters are
// answered too.
// On a broker of its own: core answers requests under its fixed client id.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kReadingClients = 4;
constexpr int kReadsEach = 3;
// Below the statements' 30 s time-out, which would free their threads.
constexpr auto kTableLockHeld = 20s;

class LockedTable : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
    user_ = models::NewUser(UniqueName("locked") + "@example.com", "unused password");
    user_.role = "super_admin";
    ASSERT_TRUE(user_.Save());
  }

  // A client id with a session of the test's user.
  std::unique_ptr<ApiAsker> loggedIn(const std::string& prefix) {
    auto asker = std::make_unique<ApiAsker>(broker_.Address(), prefix);
    EXPECT_TRUE(models::GenerateSession(asker->Id(), user_, std::nullopt).Save());
    return asker;
  }

  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  models::User user_;
};

// Statements of this database that wait for a lock.
int waitingOnLocks() {
  const auto n = models::test::Column(R"(SELECT count(*) FROM pg_locks WHERE NOT "granted" AND "database" =
                                           (SELECT "oid" FROM pg_database WHERE "datname" = current_database()))");
  return n.empty() ? 0 : std::stoi(n.front());
}

TEST_F(LockedTable, AnotherClientIsAnsweredWhileTwelveReadsWaitOnTheLockedTable) {
  const auto factory = models::test::MakeFactory("Werk");
  const std::string show = "factories/" + std::to_string(factory.id) + "/show";
  std::vector<std::unique_ptr<ApiAsker>> waiters;
  for (int c = 0; c < kReadingClients; ++c) waiters.push_back(loggedIn("waiter"));
  auto other = loggedIn("other");

  // Another session holds the table until the test lets go, at most kTableLockHeld.
  std::promise<void> locked, release;
  std::thread holder([&, released = release.get_future()] {
    EXPECT_TRUE(models::DB().InTransaction([&](models::Transaction& tx) -> Status {
                      auto lock = tx.Exec(R"(LOCK TABLE "factories" IN ACCESS EXCLUSIVE MODE)");
                      locked.set_value();
                      released.wait_for(kTableLockHeld);
                      return lock.status();
                    }).ok());
  });
  locked.get_future().wait();
  std::vector<std::vector<int>> asked(kReadingClients);
  for (int r = 0; r < kReadsEach; ++r) {
    for (int c = 0; c < kReadingClients; ++c) asked[c].push_back(waiters[c]->Send(show, R"({"body":{}})"));
  }
  // The waiters' statements have reached the lock (each client id's share
  // of them at least).
  const bool waiting = Eventually([] { return waitingOnLocks() >= 2 * kReadingClients; }, 15s);
  // Asked within the hold, with time to spare on a loaded machine.
  const Json reply = waiting ? other->Ask("users/show_self", R"({"body":{}})", 12s) : Json();
  release.set_value();
  holder.join();
  ASSERT_TRUE(waiting) << waitingOnLocks() << " statements wait on a lock\n" << core_->Output();
  ASSERT_TRUE(reply.is_object()) << "no reply while the reads waited on the lock\n" << core_->Output();
  EXPECT_EQ(reply["status"], "ok") << reply.dump();

  // Once the lock ends, every waiting read is answered.
  for (int c = 0; c < kReadingClients; ++c) {
    for (int n : asked[c]) {
      const Json read = waiters[c]->Reply(n, show, 60s);
      ASSERT_TRUE(read.is_object()) << "read " << n << " of " << waiters[c]->Id() << " unanswered\n" << core_->Output();
      const std::string status = read.value("status", "");
      EXPECT_TRUE(status == "ok" || status == "busy") << read.dump();
    }
  }
  EXPECT_TRUE(core_->Running());
}

}  // namespace
}  // namespace core::test
