#pragma once
// The process-wide database handle `DB`.
//
// Connect runs once in the start-up thread, before any other thread uses the
// database; Close runs once at the end, after they have stopped. Between the
// two, DB() may be used from any thread (see db.h).

#include <memory>

#include "core/app/models/serving_lock.h"
#include "core/config/config.h"
#include "shared/result/result.h"

namespace core::models {

class Db;

inline constexpr const char* kConnectFailed = "Failed to connect to database";
inline constexpr const char* kMigrateFailed = "Failed to migrate database";

// Waits until this process holds the installation's lock (serving_lock.h)
// on a connection of its own, kept until the lock goes. Errors:
// kConnectFailed after a CRITICAL entry with the cause, when the first
// connection fails.
Result<std::unique_ptr<ServingLock>> TakeServingLock(const config::Database& config, ServingLock::LostHandler lost);

// Logs "Connecting database", opens the pool (adapter "postgres" or empty) and brings the schema up to
// date, then logs "Database migrated.". Errors: kConnectFailed after a
// CRITICAL entry with the cause; kMigrateFailed after the failed schema steps
// were logged at ERROR (the handle stays open until Close).
Status Connect(const config::Database& config);

// The handle; only between a Connect that opened it and Close.
Db& DB();

// Closes every connection; a no-op when none is open.
void Close();

}  // namespace core::models
