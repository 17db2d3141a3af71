// `core` in cloud mode answers requests that do not touch a locked row
// while others wait on it: an outside transaction holds a location's row,
// so gateway registrations into that location wait (one on the row, the
// others for the registration lock); meanwhile renames of other locations
// and another client's `users/show_self` are answered, and once the row is
// free every registration is.
// On a broker of its own: core clears retained topics at each connection
// and answers requests under its fixed client id.

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kRegistrations = 9;
constexpr int kRenames = 8;
// How long the row stays locked at most: long enough for any loaded
// machine to answer the others, short of the registration's statement
// time-out (30 s).
constexpr auto kRowLockHeld = 20s;

// One asked request and, once it came, its reply.
struct Asked {
  std::unique_ptr<ApiAsker> asker;
  std::string path{};
  int number = 0;
  Json reply{};

  bool Answered() {
    if (reply.is_null()) reply = asker->Reply(number, path, 0s);
    return !reply.is_null();
  }
};

class LockedRow : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    factory_ = models::test::MakeFactory("Werk").id;
    held_ = models::test::MakeLocation("Halle", factory_).id;
    for (int i = 0; i < kRenames; ++i)
      renamed_.push_back(models::test::MakeLocation("Dock " + std::to_string(i), factory_).id);
    user_ = models::NewUser(UniqueName("admin") + "@example.com", "unused password");
    user_.role = "super_admin";
    ASSERT_TRUE(user_.Save());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
  }
  void TearDown() override {
    release();
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  }

  // A client id of its own, logged in as the administrator.
  std::unique_ptr<ApiAsker> asker(const std::string& prefix) {
    auto made = std::make_unique<ApiAsker>(broker_.Address(), prefix);
    EXPECT_TRUE(models::GenerateSession(made->Id(), user_, std::nullopt).Save());
    return made;
  }
  Asked send(std::unique_ptr<ApiAsker> by, const std::string& path, const Json& body) {
    Asked a;
    a.asker = std::move(by);
    a.path = path;
    a.number = a.asker->Send(path, Json{{"body", body}}.dump());
    return a;
  }

  // The test's own transaction, on its own connection, holds the row.
  void lockRow(uint64_t location) {
    std::promise<void> locked;
    holder_ = std::thread([this, location, &locked, released = release_.get_future()]() mutable {
      EXPECT_TRUE(models::DB()
                      .InTransaction([&](models::Transaction& tx) -> Status {
                        auto lock = tx.Exec(R"(SELECT "id" FROM "locations" WHERE "id" = $1 FOR UPDATE)",
                                            {std::to_string(location)});
                        locked.set_value();
                        released.wait_for(kRowLockHeld);
                        return lock.status();
                      })
                      .ok());
    });
    locked.get_future().wait();
  }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }
  // Statements of core that wait for a lock.
  static int waitingOnLocks() {
    auto n = models::test::Column(
        R"(SELECT count(*) FROM pg_stat_activity WHERE "wait_event_type" = 'Lock' AND "datname" = current_database())");
    return n.empty() ? 0 : std::stoi(n.front());
  }

  uint64_t factory_ = 0;
  uint64_t held_ = 0;
  std::vector<uint64_t> renamed_;
  models::User user_;
  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  std::promise<void> release_;
  std::thread holder_;
};

TEST_F(LockedRow, OthersAreAnsweredWhileRegistrationsWaitOnALockedLocation) {
  lockRow(held_);
  const std::string registrations = "locations/" + std::to_string(held_) + "/gateways/create";
  std::vector<Asked> registered, renames;
  auto registerOne = [&](int i) {
    registered.push_back(send(asker("registrar"), registrations,
                              {{"name", "North " + std::to_string(i)}, {"identifier", UniqueName("gw")}}));
  };
  registerOne(0);
  ASSERT_TRUE(Eventually([] { return waitingOnLocks() > 0; }, 30s)) << core_->Output();
  // Each rename's worker is free for the next registration while the
  // rename's statements run elsewhere.
  for (int i = 0; i < kRenames; ++i) {
    renames.push_back(send(asker("renamer"), "locations/" + std::to_string(renamed_[i]) + "/update",
                           {{"name", "Dock renamed " + std::to_string(i)}, {"factoryID", factory_}}));
    if (i + 1 < kRegistrations) registerOne(i + 1);
  }
  auto self = asker("self");
  auto allAnswered = [](std::vector<Asked>& asked) {
    bool all = true;
    for (auto& a : asked) all = a.Answered() && all;
    return all;
  };
  // While the row is locked: every rename and a show_self of the other
  // client, asked every 50 ms, answered.
  const auto until = std::chrono::steady_clock::now() + kRowLockHeld / 2;
  bool selfAnswered = false;
  while (std::chrono::steady_clock::now() < until && !(selfAnswered && allAnswered(renames))) {
    const int n = self->Send("users/show_self", R"({"body":{}})");
    std::this_thread::sleep_for(50ms);
    for (int m = 1; m <= n && !selfAnswered; ++m) selfAnswered = !self->Reply(m, "users/show_self", 0s).is_null();
  }
  const bool renamesWhileHeld = allAnswered(renames);
  EXPECT_TRUE(selfAnswered) << "no show_self answered while the row was locked\n" << core_->Output();
  EXPECT_TRUE(renamesWhileHeld) << "a rename waited for the locked row\n" << core_->Output();
  for (auto& r : registered) EXPECT_FALSE(r.Answered()) << "registered into a locked row: " << r.reply.dump();
  release();

  for (auto& r : renames) {
    ASSERT_TRUE(Eventually([&] { return r.Answered(); }, 60s)) << core_->Output();
    EXPECT_EQ(r.reply["status"], "ok") << r.reply.dump();
  }
  for (auto& r : registered) {
    ASSERT_TRUE(Eventually([&] { return r.Answered(); }, 60s)) << core_->Output();
    EXPECT_EQ(r.reply["status"], "ok") << r.reply.dump();
  }
}

}  // namespace
}  // namespace core::test
