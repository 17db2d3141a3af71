#include "core/app/helpers/cache.h"

#include <utility>

#include "core/app/helpers/sharded_map.h"
#include "core/lib/log/log.h"

namespace core::helpers {
namespace {

// Made on first use and never destroyed, so that tasks still running while
// the process exits can use it.
ShardedMap<std::any>& cache() {
  static auto* map = new ShardedMap<std::any>();
  return *map;
}

}  // namespace

void Cache(std::string key, std::any value) {
  log::Debug("Caching: {}", key);
  cache().Set(std::move(key), std::move(value));
}

std::optional<std::any> LoadCached(std::string_view key) {
  std::optional<std::any> value = cache().Get(key);
  if (value) log::Debug("Cache hit: {}", key);
  return value;
}

}  // namespace core::helpers
