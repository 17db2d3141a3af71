#include "core/lib/notifications/mail_lane.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::notifications {
namespace {

using namespace std::chrono_literals;

// Two mail tests on a lane of one thread: the first dialogue holds it past
// the wait, the second waits behind it and never begins. Their words say
// which met the server.
TEST(MailLane, ADialogueThatNeverBeganSaysTheServerWasNeverReached) {
  mqtt_client::TaskPool pool(2, mqtt_client::TaskPool::kUnbounded, mqtt_client::TaskPool::kUnbounded,
                             mqtt_client::TaskPool::Waits::kSuspend);
  MailLane lane(1, 1, 1, 2s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::mutex mu;
  std::optional<MailLane::Ran<Status>> first, second;  // guarded by mu
  ASSERT_TRUE(pool.Post("first", [&] {
    auto ran = lane.Run([&holding, released] {
      holding.set_value();
      (void)released.wait_for(120s);
      return Status();
    });
    std::lock_guard lock(mu);
    first = std::move(ran);
  }));
  // Once the first holds the thread, the second can only queue.
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(pool.Post("second", [&] {
    auto ran = lane.Run([] { return Status(); });
    std::lock_guard lock(mu);
    second = std::move(ran);
  }));
  const bool both = core::test::Eventually([&] {
    std::lock_guard lock(mu);
    return first && second;
  }, 60s);
  release.set_value();
  ASSERT_TRUE(both);
  pool.Stop();

  EXPECT_FALSE(first->outcome);
  EXPECT_TRUE(first->begun);
  EXPECT_EQ(first->missed.message, "the mail server did not finish its dialogue in time");
  EXPECT_FALSE(second->outcome);
  EXPECT_FALSE(second->begun);
  EXPECT_EQ(second->missed.message,
            "the mail server was never reached: other mails held every mail connection until the time-out");
}

}  // namespace
}  // namespace core::notifications
