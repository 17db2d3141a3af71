#pragma once
// A map from topic (or id) to a shared item, with get-or-create.
//
// Threads: any. Lock: one read/write lock per cache, held while a creator
// runs; a creator may take the locks that come after this cache in the
// engine's lock order (see engine.h), never those before.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "vellit/service/log.h"

namespace vellit {

template <class T>
class objectCache_t {
 public:
  using Creator = std::function<std::shared_ptr<T>(const std::string& key)>;

  explicit objectCache_t(std::string typeName) : typeName_(std::move(typeName)) {}

  std::shared_ptr<T> getItemOrNil(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }

  // Without a creator a new item is default-made.
  std::shared_ptr<T> getOrCreateItem(const std::string& key, const Creator& creator = {}) {
    if (auto found = getItemOrNil(key)) return found;
    std::unique_lock lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) return it->second;  // made meanwhile
    std::shared_ptr<T> item;
    if constexpr (std::is_default_constructible_v<T>) {
      item = creator ? creator(key) : std::make_shared<T>();
    } else {
      item = creator(key);
    }
    items_.emplace(key, item);
    Log("new cacheEntry", typeName_, key);
    return item;
  }

  void removeItem(const std::string& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  // Sorted.
  std::vector<std::string> Keys() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [k, v] : items_) keys.push_back(k);
    return keys;
  }

 private:
  const std::string typeName_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<T>> items_;
};

}  // namespace vellit
