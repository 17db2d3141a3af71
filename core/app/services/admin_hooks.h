#pragma once
// The calls of the user, first-time setup and settings services into
// modules that stand outside them: the forwarder to a remote broker, the
// mail side and the time-series store. The start-up installs the real ones;
// until then each answers that it is not available (restartForwarder only
// logs it), and tests install fakes.
//
// Threads: any thread may install or read at any time; services read the
// installed hooks once per request, so a request keeps the set it began with.

#include <functional>
#include <string>
#include <vector>

#include "core/app/models/user.h"
#include "shared/result/result.h"

namespace core::services {

struct AdminHooks {
  // Stops any running forwarder, then starts one from the stored settings
  // when they are enabled.
  std::function<void()> restartForwarder;
  // The forwarder's connection error; empty while it is connected or off.
  std::function<std::string()> forwarderError;
  // Connects to the stored mail server, starts TLS, logs in and
  // disconnects: the first error, models::kRecordNotFound when none is stored.
  std::function<Status()> testMailserver;
  // Mails `user` the list of the notifications now switched on.
  std::function<Status(const models::User& user, const std::vector<std::string>& notifications)>
      sendUserSettingsMail;
  // Deletes every series of the time-series store.
  std::function<Status()> clearTimeseries;
};

// Each hook answers "... not available".
AdminHooks UnavailableAdminHooks();

// Replaces the installed hooks; an empty member keeps its unavailable form.
void InstallAdminHooks(AdminHooks hooks);
AdminHooks InstalledAdminHooks();

}  // namespace core::services
