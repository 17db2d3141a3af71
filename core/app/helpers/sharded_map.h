#pragma once
// A concurrent map from text keys to values, split into shards that each have
// their own reader/writer lock, so that tasks touching different keys rarely
// wait for each other.
//
// Threads: every member may be called from any thread at any time.
// Locks: an operation holds at most one shard lock at a time and never two, so
// shard locks have no order among themselves. A lock of the caller that is
// taken before shard locks (such as the live store's tool-to-sensors lock)
// must never be taken while a shard lock is held.
// Callbacks (Update, Upsert, EachLocked) run while a shard lock is held: they
// must be short and must not call back into the same map (that deadlocks on
// the shard's lock) nor wait for a task that does.
// Values are stored and handed out as copies; nothing returned refers into
// the map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::helpers {

template <typename V>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 32;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Stores the value, replacing an older one.
  void Set(std::string key, V value) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mutex);
    s.items.insert_or_assign(std::move(key), std::move(value));
  }

  // Stores the value only when the key is absent; true when it stored.
  bool SetIfAbsent(std::string key, V value) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mutex);
    return s.items.try_emplace(std::move(key), std::move(value)).second;
  }

  std::optional<V> Get(std::string_view key) const {
    const Shard& s = shardOf(key);
    std::shared_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool Has(std::string_view key) const {
    const Shard& s = shardOf(key);
    std::shared_lock lock(s.mutex);
    return s.items.contains(key);
  }

  // True when there was an entry to remove.
  bool Remove(std::string_view key) {
    return withEntry(key, [](Table& items, auto it) {
      if (it == items.end()) return false;
      items.erase(it);
      return true;
    });
  }

  // The sum of the shards' sizes, each read under its lock: exact only while
  // no other task writes.
  std::size_t Count() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.items.size();
    }
    return n;
  }

  // fn(const V&) under the entry's shard read lock, for reading a part of a
  // value without copying all of it; none when the key is absent.
  template <typename F>
  auto Read(std::string_view key, F&& fn) const -> std::optional<std::invoke_result_t<F, const V&>> {
    const Shard& s = shardOf(key);
    std::shared_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return std::invoke(std::forward<F>(fn), it->second);
  }

  // Calls fn(V&) on the entry under its shard's write lock; false (and fn not
  // called) when the key is absent.
  template <typename F>
  bool Update(std::string_view key, F&& fn) {
    return withEntry(key, [&](Table& items, auto it) {
      if (it == items.end()) return false;
      std::invoke(std::forward<F>(fn), it->second);
      return true;
    });
  }

  // Stores fn(const V* old) under the shard's write lock; old is null when the
  // key is absent. Returns a copy of the value stored.
  template <typename F>
  V Upsert(std::string key, F&& fn) {
    return withEntry(key, [&](Table& items, auto it) -> V {
      const bool found = it != items.end();
      V next = std::invoke(std::forward<F>(fn), found ? &std::as_const(it->second) : nullptr);
      if (!found) return items.emplace(std::move(key), std::move(next)).first->second;
      it->second = std::move(next);
      return it->second;
    });
  }

  // Calls fn(const std::string& key, const V& value) for every entry, shard by
  // shard, holding each shard's read lock while it calls back.
  template <typename F>
  void EachLocked(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [key, value] : s.items) std::invoke(fn, key, value);
    }
  }

  // A copy of all values, taken as Items takes them, without the keys: what
  // a pass over every entry copies each second.
  std::vector<V> Values() const {
    std::vector<V> out;
    out.reserve(Count());
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [key, value] : s.items) out.push_back(value);
    }
    return out;
  }

  // Calls fn(std::vector<V>& values) with a copy of one shard's values at a
  // time, taken under its read lock and handed on after it, so fn may call
  // into the map: a pass over every entry without a copy of the whole map.
  template <typename F>
  void EachShardCopy(F&& fn) const {
    std::vector<V> values;
    for (const Shard& s : shards_) {
      values.clear();
      {
        std::shared_lock lock(s.mutex);
        values.reserve(s.items.size());
        for (const auto& [key, value] : s.items) values.push_back(value);
      }
      std::invoke(fn, values);
    }
  }

  // A copy of all entries, taken shard by shard: each shard is consistent in
  // itself, the whole is not one moment's picture.
  std::vector<std::pair<std::string, V>> Items() const {
    std::vector<std::pair<std::string, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      out.insert(out.end(), s.items.begin(), s.items.end());
    }
    return out;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  using Table = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // One cache line each, so that locks of neighbouring shards do not contend.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Table items;
  };

  // Calls fn(items, iterator to the key's entry or items.end()) under the
  // key's shard write lock. The key is only looked up before fn runs.
  template <typename F>
  decltype(auto) withEntry(std::string_view key, F&& fn) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mutex);
    return fn(s.items, s.items.find(key));
  }

  Shard& shardOf(std::string_view key) { return shards_[TextHash{}(key) % kShards]; }
  const Shard& shardOf(std::string_view key) const { return shards_[TextHash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace core::helpers
