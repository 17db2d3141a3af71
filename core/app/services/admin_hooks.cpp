/*
 * Keeps one process-wide set of hooks behind a mutex. Installing builds a complete, immutable set
 * and swaps it in. Reading hands out a copy, so a hook runs without the lock and a later install
 * does not change a set already read.
 */
#include "core/app/services/admin_hooks.h"

#include <memory>
#include <mutex>

#include "core/lib/log/log.h"

namespace core::services {
namespace {

std::mutex gMu;
std::shared_ptr<const AdminHooks> gInstalled;  // guarded by gMu; null: unavailable

}  // namespace

AdminHooks UnavailableAdminHooks() {
  return {
      .restartForwarder = [] { log::Warning("The forwarder is not available: its settings take effect at a restart"); },
      .forwarderError = [] { return std::string("the forwarder is not available"); },
      .testMailserver = [] { return Status(Error{"the mail server test is not available"}); },
      .sendUserSettingsMail = [](const models::User&,
                                 const std::vector<std::string>&) { return Status(Error{"mail is not available"}); },
      .clearTimeseries = [] { return Status(Error{"the time-series store is not available"}); },
  };
}

void InstallAdminHooks(AdminHooks hooks) {
  // Gaps are filled from the unavailable set, not from the hooks installed before, so
  // InstallAdminHooks({}) resets all of them.
  auto fallback = UnavailableAdminHooks();
  if (!hooks.restartForwarder) hooks.restartForwarder = fallback.restartForwarder;
  if (!hooks.forwarderError) hooks.forwarderError = fallback.forwarderError;
  if (!hooks.testMailserver) hooks.testMailserver = fallback.testMailserver;
  if (!hooks.sendUserSettingsMail) hooks.sendUserSettingsMail = fallback.sendUserSettingsMail;
  if (!hooks.clearTimeseries) hooks.clearTimeseries = fallback.clearTimeseries;
  auto installed = std::make_shared<const AdminHooks>(std::move(hooks));
  std::lock_guard lock(gMu);
  gInstalled = std::move(installed);
}

AdminHooks InstalledAdminHooks() {
  std::shared_ptr<const AdminHooks> installed;
  {
    // Only the pointer is copied under the lock; shared ownership keeps the set alive while it is
    // copied below, even if another thread installs meanwhile.
    std::lock_guard lock(gMu);
    installed = gInstalled;
  }
  return installed ? *installed : UnavailableAdminHooks();
}

}  // namespace core::services
