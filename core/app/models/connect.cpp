/*
 * Holds the one database handle of the process and takes the serving lock separately from it. Both
 * operations first turn the configuration into connection text, which already fails for an adapter
 * other than "postgres". Causes go to the log, while callers get fixed error texts.
 */
#include "connect.h"

#include <memory>

#include "core/app/models/db.h"
#include "core/app/models/schema.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

std::unique_ptr<Db>& handle() {
  static std::unique_ptr<Db> db;
  return db;
}

// The connection text of `config`; an error after logging CRITICAL for an
// adapter without driver.
Result<std::string> connectionText(const config::Database& config) {
  if (!config.Adapter.empty() && config.Adapter != "postgres") {
    log::Critical("No database driver for adapter \"{}\"", config.Adapter);
    return Error{kConnectFailed};
  }
  return ConnectionText({config.Host, config.Port, config.Username, config.Database, config.Password,
                         config.GetSSLMode(), config.GetConnectTimeout(), config.GetStatementTimeout()});
}

}  // namespace

Result<std::unique_ptr<ServingLock>> TakeServingLock(const config::Database& config, ServingLock::LostHandler lost) {
  auto text = connectionText(config);
  // connectionText has already logged the cause, so the error is passed on without a second entry.
  if (!text) return Error{text.message()};
  auto lock = ServingLock::Take(*text, std::chrono::seconds(config.GetConnectTimeout()), std::move(lost));
  if (!lock) {
    log::Critical("{}", lock.message());
    return Error{kConnectFailed};
  }
  return lock;
}

Status Connect(const config::Database& config) {
  log::Info("Connecting database");
  auto text = connectionText(config);
  if (!text) return Error{text.message()};
  auto db = Db::Open(*text);
  if (!db) {
    log::Critical("{}", db.message());
    return Error{kConnectFailed};
  }
  // Must come before the schema update, which works on the stored handle.
  handle() = std::move(*db);
  if (!UpdateSchema(*handle())) return Error{kMigrateFailed};
  log::Info("Database migrated.");
  return {};
}

// Callers must not keep this reference past Close, which destroys the object behind it.
Db& DB() { return *handle(); }

void Close() { handle().reset(); }

}  // namespace core::models
