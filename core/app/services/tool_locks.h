#pragma once
// One mutex per tool identifier, for steps that must not interleave for the
// same tool. Entries live as long as the process (one per tool ever
// locked). Any thread; the map's own lock is held only to find the entry.

#include <memory>
#include <mutex>
#include <string>

namespace core::services {

std::unique_lock<std::mutex> LockTool(const std::string& tool);

}  // namespace core::services
