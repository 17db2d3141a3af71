/*
 * Exercises the order, the limits and the pool behaviour of PasswordChecks with a single worker.
 * Each test occupies that worker with a Hold, watches what happens to other checks or tasks
 * meanwhile, and then opens it. The helpers poll for an observed state with a generous limit, so a
 * slow machine delays the tests rather than changing the order they see.
 */
#include "core/app/models/password_checks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::models {
namespace {

using namespace std::chrono_literals;

// Holds the one worker until opened, so that checks queue up behind it.
class Hold {
 public:
  // Waits on flags, not on bare notifications, so Open or WaitHeld may come before or after this
  // without a hang.
  bool Run() {
    std::unique_lock lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  // After this returns, the holder's check is running and no longer counts in Waiting().
  void WaitHeld() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false, open_ = false;
};

// Each asker's outcome (result or refusal) and the order the checks ran in.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::string> refused;
};

// Waits up to about 10 s until each asker so far either waits or has recorded its refusal. When a
// newcomer displaces a check, Waiting() stays the same, so the sum fits only once the displaced
// thread has written to `refused`; that keeps the order of refusals fixed.
bool settled(PasswordChecks& checks, Outcomes& out, std::size_t asked) {
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(out.mu);
      if (checks.Waiting() + out.refused.size() == asked) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool waitUntil(PasswordChecks& checks, std::size_t waiting) {
  for (int i = 0; i < 2000 && checks.Waiting() != waiting; ++i) std::this_thread::sleep_for(5ms);
  return checks.Waiting() == waiting;
}

TEST(PasswordChecks, AskersThatAskedLeastGoFirstAndAFloodGivesWay) {
  struct Case {
    const char* name;
    std::size_t maxWaiting;
    std::vector<std::string> askers;  // in order of asking, each waits before the next
    std::vector<std::string> ran;
    std::vector<std::string> refused;
  };
  // In the first case flood's second request is refused but raises its count to 2, so a and b with
  // 1 each run before it. In the second, flood (2) and flood2 (1) fill both places and real (1)
  // displaces flood. In the third, b ties with a at 1 and is refused.
  const Case cases[] = {
      {"by least asked, then by arrival", 8, {"flood", "flood", "a", "b"}, {"a", "b", "flood"}, {"flood"}},
      {"a newcomer takes a flood's place", 2, {"flood", "flood", "flood2", "real"}, {"flood2", "real"}, {"flood", "flood"}},
      {"equals do not push each other out", 1, {"a", "b"}, {"a"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 60 s is far beyond the test's length, so refusals come from the queue's rules and not from
    // the time limit.
    PasswordChecks checks(1, c.maxWaiting, 60s);
    Hold hold;
    std::thread holder([&] { checks.Run("holder", [&] { return hold.Run(); }); });
    hold.WaitHeld();
    Outcomes out;
    std::vector<std::thread> askers;
    for (const auto& who : c.askers) {
      askers.emplace_back([&, who] {
        auto r = checks.Run(who, [&, who] {
          std::lock_guard lock(out.mu);
          out.ran.push_back(who);
          return true;
        });
        if (!r) {
          std::lock_guard lock(out.mu);
          out.refused.push_back(who);
        }
      });
      // Each asker waits now or was refused (at once, or as it gave way).
      if (!settled(checks, out, askers.size())) {
        // Not an ASSERT: returning here would destroy joinable threads and end the process, while
        // the break still reaches Open and the joins.
        ADD_FAILURE() << "asker " << who << " neither waits nor was refused";
        break;
      }
    }
    hold.Open();
    holder.join();
    for (auto& t : askers) t.join();
    EXPECT_EQ(out.ran, c.ran);
    EXPECT_EQ(out.refused, c.refused);
  }
}

TEST(PasswordChecks, ACheckThatCannotStartInTimeIsRefused) {
  PasswordChecks checks(1, 4, 50ms);
  Hold hold;
  std::thread holder([&] { checks.Run("holder", [&] { return hold.Run(); }); });
  hold.WaitHeld();
  std::atomic<bool> ran{false};
  EXPECT_EQ(checks.Run("late", [&] { return ran = true; }), std::nullopt);
  // The late check has left the queue, so the worker cannot pick it up once the hold opens.
  EXPECT_TRUE(waitUntil(checks, 0));
  hold.Open();
  holder.join();
  EXPECT_FALSE(ran);
  // A result of false is distinct from a refusal, and the earlier refusal does not block the
  // asker.
  EXPECT_EQ(checks.Run("late", [] { return false; }), std::optional<bool>(false));
}

// A login's check suspends its task: the worker runs the next request meanwhile.
TEST(PasswordChecks, ATaskOfASuspendingPoolGivesItsWorkerUpWhileItsCheckRuns) {
  PasswordChecks checks(1, 4, 60s);
  // With one worker, "other" can run only if the login task gives that worker up while it waits.
  mqtt_client::TaskPool pool(1, mqtt_client::TaskPool::kUnbounded, mqtt_client::TaskPool::kUnbounded,
                             mqtt_client::TaskPool::Waits::kSuspend);
  Hold hold;
  std::atomic<bool> checked{false}, other{false};
  ASSERT_TRUE(pool.Post("login", [&] { checked = checks.Run("login", [&] { return hold.Run(); }).value_or(false); }));
  hold.WaitHeld();
  ASSERT_TRUE(pool.Post("other", [&] { other = true; }));
  EXPECT_TRUE(core::test::Eventually([&] { return other.load(); }, 30s));
  hold.Open();
  EXPECT_TRUE(core::test::Eventually([&] { return checked.load(); }, 30s));
}

}  // namespace
}  // namespace core::models
