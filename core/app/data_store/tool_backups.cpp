/*
 * Reads the saved tool records and hands each one to the store as a backup; a failed read leaves
 * the store as it was.
 */
#include "core/app/data_store/tool_backups.h"

#include "core/app/data_store/devices.h"
#include "core/app/models/tool_backup.h"
#include "core/lib/log/log.h"

namespace core::data_store {

void LoadToolsBackup() {
  auto tools = models::LoadToolBackups();
  if (!tools) {
    log::Warning("Could not fetch tool backups {}", tools.message());
    return;
  }
  for (auto& tool : *tools) StoreBackupTool(std::move(tool));
}

}  // namespace core::data_store
