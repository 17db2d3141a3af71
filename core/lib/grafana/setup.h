#pragma once
// The Grafana set-up at start: settles the administrator password and
// writes Env.App.GrafanaAuth. On the very first start Grafana still has its
// factory-default password (configuration `grafana_default_password`); it
// is replaced once by a generated one, which is stored as pending before it
// is sent and as `grafana_password` once Grafana took it. Later starts only
// read the stored password and send nothing.
//
// Runs in the start-up thread before any service or job exists (it writes
// Env.App.GrafanaAuth, which every Grafana request reads).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::grafana {

using GetSettingFn = std::function<Result<std::string>(std::string_view key)>;
using SetSettingFn = std::function<Status(std::string_view key, std::string_view value)>;

// Ok once the stored password is known or the first-start change is done
// and recorded; any failure of Grafana or of the settings store is the
// error. Passwords never reach the log.
Status Setup(const GetSettingFn& getSetting, const SetSettingFn& setSetting);

// Sets `newPassword` for the administrator, from the factory default.
Status RequestPasswordChange(const std::string& newPassword);

// At most `attempts` runs of Setup, `pause` apart, each followed on success
// by the statistics dashboard's record; giving up is logged as critical and
// start-up goes on. Installs the Grafana dashboard generator first. An
// empty grafana_url skips the set-up with a warning.
void SetUpAtStart(unsigned attempts, std::chrono::milliseconds pause);

}  // namespace core::grafana
