/*
 * Checks how fibers take, keep and give back stacks, and that a body's values survive suspension
 * and a change of thread. Bodies write known patterns to their stacks, suspend or recurse, and
 * compare what they read back. Several checks count the process-wide list of spare stacks, so they
 * hold only while nothing else in the process makes or destroys fibers.
 */
#include "shared/mqtt_client/fiber.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::mqtt_client {
namespace {

// As integers, addresses from two different stacks can be ordered and subtracted; on unrelated
// pointers the language does not define that.
std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Recurses `depth` times with a frame of about 1 KiB each; the sum shows
// that every frame kept its bytes.
[[gnu::noinline]] std::uint64_t recurse(unsigned depth) {
  // Volatile, so the compiler must make the writes and reads and each call really takes its KiB of
  // stack.
  volatile unsigned char frame[1024];
  for (std::size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<unsigned char>(depth);
  // The deeper calls run before this frame is summed, so a callee that overwrote it would change
  // the sum.
  const std::uint64_t below = depth == 0 ? 0 : recurse(depth - 1);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 64) sum += frame[i];
  return below + sum;
}

// recurse writes 1024 / 64 = 16 bytes per frame, each the low eight bits of its depth: for depth 2
// the sum is 16 * (0 + 1 + 2) = 48.
std::uint64_t expectedSum(unsigned depth) {
  std::uint64_t sum = 0;
  for (unsigned d = 0; d <= depth; ++d) sum += 16u * (d & 0xffu);
  return sum;
}

TEST(Fiber, AStackGivenBackIsTakenByTheNextFiberOnAnyThread) {
  std::uintptr_t first = 0;
  std::uintptr_t second = 0;
  {
    Fiber fiber([&] {
      int local = 0;
      first = addressOf(&local);
    });
    EXPECT_TRUE(fiber.Resume());
  }
  // Read after the first fiber's scope has closed, so its stack is counted.
  const std::size_t spares = Fiber::SpareStacks();
  ASSERT_GE(spares, 1u);
  std::size_t sparesWhileRunning = 0;
  std::thread other([&] {
    Fiber fiber([&] {
      int local = 0;
      second = addressOf(&local);
    });
    // A fiber takes its stack when made, so the count has dropped before the body runs.
    sparesWhileRunning = Fiber::SpareStacks();
    EXPECT_TRUE(fiber.Resume());
  });
  other.join();
  EXPECT_EQ(sparesWhileRunning, spares - 1);  // taken from the list, none mapped
  EXPECT_EQ(Fiber::SpareStacks(), spares);
  ASSERT_NE(first, 0u);
  // Both locals sit near the top of their stacks; on two different stacks they would lie about a
  // whole stack or more apart.
  const std::uintptr_t apart = first > second ? first - second : second - first;
  EXPECT_LT(apart, Fiber::kStackBytes);
}

TEST(Fiber, SpareStacksAreBoundedAndTakenBeforeNewOnesAreMapped) {
  struct Case {
    const char* name;
    bool resumed;  // a fiber destroyed before its first Resume gives its stack back too
  };
  for (const Case& c : {Case{"resumed", true}, Case{"never resumed", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Fiber>> fibers;
    // 64 + 8 = 72 fibers live at once empty the list whatever it held; destroying them fills it to
    // 64 and the other 8 stacks are unmapped.
    for (std::size_t i = 0; i < Fiber::kSpareStacks + 8; ++i) {
      fibers.push_back(std::make_unique<Fiber>([] {}));
      if (c.resumed) {
        EXPECT_TRUE(fibers.back()->Resume());
      }
    }
    fibers.clear();
    EXPECT_EQ(Fiber::SpareStacks(), Fiber::kSpareStacks);
    for (std::size_t i = 0; i < 5; ++i) fibers.push_back(std::make_unique<Fiber>([] {}));
    EXPECT_EQ(Fiber::SpareStacks(), Fiber::kSpareStacks - 5);
  }
}

TEST(Fiber, LiveFibersNeverShareAStackWhileStacksMoveBetweenThreads) {
  // Each thread keeps more fibers suspended at once than there are spare
  // stacks, over several rounds, so stacks given back on one thread are taken
  // on another while others still live.
  constexpr int kThreads = 8;
  constexpr int kLive = static_cast<int>(Fiber::kSpareStacks) + 16;
  constexpr int kRounds = 6;
  std::array<int, kThreads> wrong{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Fiber>> fibers;
        for (int i = 0; i < kLive; ++i) {
          // Unique per fiber, since i stays below 1024 and round below 6: thread 1, round 2, fiber
          // 3 gives 1048576 + 2048 + 3 = 1050627.
          const int id = (t << 20) | (round << 10) | i;
          // Each thread's fibers count into that thread's own element, so no lock is needed.
          fibers.push_back(std::make_unique<Fiber>([id, &bad = wrong[t]] {
            std::array<int, 256> mine;
            mine.fill(id);
            Fiber::Suspend();
            for (int v : mine) bad += v != id;
          }));
          EXPECT_FALSE(fibers.back()->Resume());
        }
        for (auto& fiber : fibers) EXPECT_TRUE(fiber->Resume());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Fiber, ARecursionOfThreeQuartersOfTheStackWorksOnFreshAndReusedStacks) {
  // 384 KiB * 3 / 4 / 1 KiB = 288, which makes 289 frames; the last quarter leaves room for what
  // each frame needs beyond its array.
  const unsigned depth = static_cast<unsigned>(Fiber::kStackBytes * 3 / 4 / 1024);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::uint64_t sum = 0;
    Fiber fiber([&] { sum = recurse(depth); });
    EXPECT_TRUE(fiber.Resume());
    EXPECT_EQ(sum, expectedSum(depth));
  }
}

TEST(Fiber, AFiberResumedOnAnotherThreadKeepsItsValues) {
  std::string text;
  std::uint64_t deep = 0;
  int resumes = 0;
  bool insideEach = true;
  Fiber fiber([&] {
    std::array<std::uint32_t, 512> numbers;
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::uint32_t>(i * 2654435761u);
    std::string words = "kept across threads, long enough for the heap";
    const unsigned depth = 32;
    for (int step = 0; step < 3; ++step) {
      insideEach = insideEach && Fiber::Inside();
      Fiber::Suspend();
      ++resumes;
      deep = recurse(depth);  // the frames below the suspension point are rewritten
    }
    for (std::size_t i = 0; i < numbers.size(); ++i)
      if (numbers[i] != static_cast<std::uint32_t>(i * 2654435761u)) words = "numbers changed";
    text = words;
  });
  EXPECT_FALSE(Fiber::Inside());
  Fiber::Suspend();  // outside a fiber: nothing happens
  bool ended = fiber.Resume();
  // Three suspensions need three hops after the first Resume; the limit of 10 makes a body that
  // never ends fail the test instead of hanging it.
  for (int hop = 0; !ended && hop < 10; ++hop) {
    std::thread other([&] {
      ended = fiber.Resume();
      EXPECT_FALSE(Fiber::Inside());
    });
    // Joining before the next hop keeps to one resuming thread at a time and makes its write to
    // ended visible here.
    other.join();
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fiber.Resume());  // an ended fiber stays ended
  EXPECT_EQ(resumes, 3);
  EXPECT_TRUE(insideEach);
  EXPECT_EQ(deep, expectedSum(32));
  EXPECT_EQ(text, "kept across threads, long enough for the heap");
}

}  // namespace
}  // namespace core::mqtt_client
