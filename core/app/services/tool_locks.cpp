#include "core/app/services/tool_locks.h"

#include <map>

namespace core::services {

std::unique_lock<std::mutex> LockTool(const std::string& tool) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by mapMu
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(mapMu);
    auto& entry = locks[tool];
    if (!entry) entry = std::make_unique<std::mutex>();
    mu = entry.get();
  }
  return std::unique_lock(*mu);
}

}  // namespace core::services
