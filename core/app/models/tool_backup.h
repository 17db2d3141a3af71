#pragma once
// Tool records kept in table `tools`, keyed by MAC address, so that tools
// are known again after a restart before their first packet. Each call is
// its own statements in the calling thread.

#include <vector>

#include "core/app/models/device.h"
#include "shared/result/result.h"

namespace core::models {

// Inserts the tool's row, or updates it when one exists.
Status SaveToolBackup(Tool& tool);
// Every stored tool, marked IsBackup.
Result<std::vector<Tool>> LoadToolBackups();

}  // namespace core::models
