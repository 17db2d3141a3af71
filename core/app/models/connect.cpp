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

}  // namespace

Status Connect(const config::Database& config) {
  log::Info("Connecting database");
  if (!config.Adapter.empty() && config.Adapter != "postgres") {
    log::Critical("No database driver for adapter \"{}\"", config.Adapter);
    return Error{kConnectFailed};
  }
  auto db = Db::Open(ConnectionText({config.Host, config.Port, config.Username, config.Database, config.Password,
                                     config.GetSSLMode(), config.GetConnectTimeout(), config.GetStatementTimeout()}));
  if (!db) {
    log::Critical("{}", db.message());
    return Error{kConnectFailed};
  }
  handle() = std::move(*db);
  if (!UpdateSchema(*handle())) return Error{kMigrateFailed};
  log::Info("Database migrated.");
  return {};
}

Db& DB() { return *handle(); }

void Close() { handle().reset(); }

}  // namespace core::models
