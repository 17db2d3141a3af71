/*
 * Tests ShardedMap first from one thread, for what each operation returns and leaves behind, then
 * from several threads at once. The concurrent test uses totals that come out exact only if no
 * increment is lost and no key is stored twice.
 */
#include "core/app/helpers/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace core::helpers {
namespace {

TEST(ShardedMap, SetGetHasRemoveCount) {
  ShardedMap<int> map;
  EXPECT_EQ(map.Get("a"), std::nullopt);
  EXPECT_FALSE(map.Has("a"));
  map.Set("a", 1);
  map.Set("a", 2);  // replaces
  map.Set("b", 3);
  EXPECT_EQ(map.Get("a"), 2);
  EXPECT_TRUE(map.Has("b"));
  EXPECT_EQ(map.Count(), 2u);
  EXPECT_TRUE(map.Remove("a"));
  EXPECT_FALSE(map.Remove("a"));
  EXPECT_FALSE(map.Has("a"));
  EXPECT_EQ(map.Count(), 1u);
}

TEST(ShardedMap, SetIfAbsentKeepsTheFirstValue) {
  ShardedMap<std::string> map;
  EXPECT_TRUE(map.SetIfAbsent("k", "first"));
  EXPECT_FALSE(map.SetIfAbsent("k", "second"));
  EXPECT_EQ(map.Get("k"), "first");
}

TEST(ShardedMap, UpdateChangesOnlyPresentEntries) {
  ShardedMap<int> map;
  bool called = false;
  EXPECT_FALSE(map.Update("missing", [&](int&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(map.Has("missing"));
  map.Set("k", 1);
  EXPECT_TRUE(map.Update("k", [](int& v) { v += 10; }));
  EXPECT_EQ(map.Get("k"), 11);
}

TEST(ShardedMap, UpsertSeesTheOldValue) {
  ShardedMap<int> map;
  // A null old marks an absent key, so the first call stores 100 and the second, seeing 100,
  // stores 101.
  auto increment = [](const int* old) { return old ? *old + 1 : 100; };
  EXPECT_EQ(map.Upsert("k", increment), 100);
  EXPECT_EQ(map.Upsert("k", increment), 101);
  EXPECT_EQ(map.Get("k"), 101);
}

TEST(ShardedMap, WalksSeeEveryEntryOnce) {
  ShardedMap<int> map;
  // 200 keys over 32 shards put several entries in at least one shard, so the walks must cover
  // entries within a shard as well as across shards.
  for (int i = 0; i < 200; ++i) map.Set("key" + std::to_string(i), i);
  std::vector<int> walked;
  map.EachLocked([&](const std::string& key, const int& v) {
    EXPECT_EQ(key, "key" + std::to_string(v));
    walked.push_back(v);
  });
  std::vector<int> snapshot;
  for (const auto& [key, v] : map.Items()) snapshot.push_back(v);
  std::vector<int> parts;
  map.EachShardCopy([&](std::vector<int>& part) {
    parts.insert(parts.end(), part.begin(), part.end());
    // Set needs the write lock of the shard just copied, so the callback would block itself if
    // that shard's read lock were still held. Writing back the same value leaves the entries
    // unchanged.
    if (!part.empty()) map.Set("key" + std::to_string(part[0]), part[0]);  // no lock is held
  });
  for (auto* values : {&walked, &snapshot, &parts}) {
    // Hash order is unspecified, so the values are sorted first; matching 0 to 199 then rules out
    // both gaps and duplicates.
    std::sort(values->begin(), values->end());
    ASSERT_EQ(values->size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ((*values)[i], i);
  }
}

TEST(ShardedMap, SnapshotIsACopy) {
  ShardedMap<int> map;
  map.Set("k", 1);
  auto items = map.Items();
  map.Set("k", 2);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, 1);
}

// Concurrent increments through Update and Upsert lose nothing, and
// SetIfAbsent stores each key exactly once, while readers walk the map.
TEST(ShardedMap, ConcurrentWritersLoseNothing) {
  ShardedMap<int> map;
  constexpr int kThreads = 6, kRounds = 2000, kKeys = 50;
  // The counters must exist before the threads start: Update would skip an absent key, and the
  // Upsert callback below dereferences old without a null check.
  for (int k = 0; k < kKeys; ++k) map.Set("counter" + std::to_string(k), 0);
  std::atomic<int> firstStores{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "counter" + std::to_string(i % kKeys);
        if (t % 2 == 0) map.Update(key, [](int& v) { ++v; });
        else map.Upsert(key, [](const int* old) { return *old + 1; });
        // All six threads compete for the same 50 keys, and only the call that inserts counts,
        // whichever thread it comes from.
        if (map.SetIfAbsent("once" + std::to_string(i % kKeys), t)) ++firstStores;
        if (i % 100 == 0) map.EachLocked([](const std::string&, const int&) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int k = 0; k < kKeys; ++k) total += map.Get("counter" + std::to_string(k)).value_or(0);
  // Each of the 6 threads adds 1 in each of 2000 rounds, so the counters sum to 12000.
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(firstStores.load(), kKeys);
  EXPECT_EQ(map.Count(), 2u * kKeys);
}

}  // namespace
}  // namespace core::helpers
