// Lanes over a task pool, without a broker.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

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
  SerialLanes lanes({.runners = 1});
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

// Devices whose work is held (slow listeners) do not hold up another
// device, whatever their number within the runner bound.
TEST(SerialLanesTest, HeldKeysDoNotDelayAnother) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  Done done;
  // Declared last: the pool joins its workers before what they use goes.
  SerialLanes lanes({.runners = 16});
  mqtt_client::TaskPool pool(16);
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  };
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } releaseOnExit{release};
  for (int i = 0; i < 8; ++i) {
    lanes.Run("held" + std::to_string(i), [&] {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }, pool);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == 8; }));
  }
  lanes.Run("ninth", [&] { done.add(9); }, pool);
  EXPECT_TRUE(done.waitFor(1));
}

// Beyond the bound of waiting pieces Run sheds, and takes work again once
// the backlog is done; a key's order holds across it.
TEST(SerialLanesTest, ShedsBeyondTheBoundAndRecovers) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  Done done;
  SerialLanes lanes({.runners = 2, .maxQueued = 2});
  mqtt_client::TaskPool pool(2);
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } releaseOnExit{[&] {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }};
  ASSERT_TRUE(lanes.Run("k", [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    lock.unlock();
    done.add(0);
  }, pool));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_TRUE(lanes.Run("k", [&] { done.add(1); }, pool));
  EXPECT_TRUE(lanes.Run("other", [&] { done.add(2); }, pool));
  ASSERT_TRUE(done.waitFor(1));  // "other" ran beside the held piece
  EXPECT_TRUE(lanes.Run("k", [&] { done.add(3); }, pool));
  EXPECT_FALSE(lanes.Run("k", [&] { done.add(-1); }, pool));  // two wait: shed
  releaseOnExit.run();
  ASSERT_TRUE(done.waitFor(4));
  EXPECT_EQ(done.order, (std::vector<int>{2, 0, 1, 3}));
  EXPECT_TRUE(lanes.Run("k", [&] { done.add(4); }, pool));
  ASSERT_TRUE(done.waitFor(5));
}

}  // namespace
}  // namespace core::data_store
