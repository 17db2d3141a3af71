/*
 * Hands out one lock per tool, made on first use under the map's mutex.
 */
#include "core/app/services/tool_locks.h"

#include <map>
#include <memory>
#include <mutex>

namespace core::services {

mqtt_client::TaskMutex& ToolLock(const std::string& tool) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<mqtt_client::TaskMutex>> locks;  // guarded by mapMu
  std::lock_guard lock(mapMu);
  auto& entry = locks[tool];
  if (!entry) entry = std::make_unique<mqtt_client::TaskMutex>();
  // Stays valid after mapMu is released, as nothing erases entries.
  return *entry;
}

}  // namespace core::services
