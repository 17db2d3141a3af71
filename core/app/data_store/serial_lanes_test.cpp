// Lanes over a task pool, without a broker.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/app/data_store/serial_lanes.h"

namespace core::data_store {
namespace {

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= n; });
  }
};

// Work queued while a stopping pool drops the runner is taken up, in order,
// by the next pool.
TEST(SerialLanesTest, WorkSurvivesAPoolThatDropsItsRunner) {
  SerialLanes lanes(1);
  Done done;
  {
    mqtt_client::TaskPool stopped(1);
    stopped.Stop();
    lanes.Run("k", [&] { done.add(1); }, stopped);
  }
  mqtt_client::TaskPool pool(2);
  lanes.Run("k", [&] { done.add(2); }, pool);
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(done.order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace core::data_store
