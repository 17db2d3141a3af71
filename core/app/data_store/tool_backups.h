#pragma once
// Loads the tool records kept in the `tools` table into the store as backup
// tools, at every connection; a backup never replaces a record received
// since (devices.h). Runs in the calling thread; a read error is logged at
// WARNING "Could not fetch tool backups" and loads nothing.

namespace core::data_store {

void LoadToolsBackup();

}  // namespace core::data_store
