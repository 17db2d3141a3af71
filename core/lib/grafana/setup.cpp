/*
 * Settles which administrator password the Grafana requests use and keeps the settings store in
 * step with it. Setup takes a stored password as it is; without one it runs the first-start
 * change, which goes from recording a pending password through the request to Grafana to storing
 * the final one. The credentials in config::Env are shared state that these steps switch, so their
 * order matters. SetUpAtStart wraps this in retries, and each retry picks up from the pending
 * password.
 */
#include "core/lib/grafana/setup.h"

#include <nlohmann/json.hpp>

#include "core/app/helpers/base64.h"
#include "core/app/helpers/random.h"
#include "core/app/helpers/try_delayed.h"
#include "core/app/models/db.h"
#include "core/app/models/graph.h"
#include "core/app/models/settings.h"
#include "core/config/config.h"
#include "core/lib/grafana/client.h"
#include "core/lib/grafana/generator.h"
#include "core/lib/log/log.h"

namespace core::grafana {
namespace {

constexpr std::size_t kPasswordLength = 16;

void useCredentials(const std::string& password) {
  config::Env.App.GrafanaAuth = helpers::BasicAuth(kAdminLogin, password);
}

// Tells a missing setting from a real failure by the error text; a substring search also matches
// when the message carries extra words.
bool isNotFound(const std::string& error) { return error.find(models::kRecordNotFound) != std::string::npos; }

// A failed transfer keeps its own message; an answer counts as success only from 200 to 299, so
// 401 becomes "request not successful: status 401".
Status successful(const Result<http::Response>& response) {
  if (!response) return Error{response.message()};
  if (response->status < 200 || response->status > 299) {
    return Error{"request not successful: status " + std::to_string(response->status)};
  }
  return Status();
}

// A stored setting, "" when it has none; the store's other errors as they
// are, logged at once (a key that does not open it retries in vain).
Result<std::string> optionalSetting(const GetSettingFn& getSetting, std::string_view key) {
  auto value = getSetting(key);
  if (!value && isNotFound(value.message())) return std::string();
  if (!value) log::Error("Could not read grafana password: {}", value.message());
  return value;
}

// Whether Grafana already takes the pending password: a change whose
// answer or record got lost.
bool grafanaTakes(const std::string& password) {
  // The probe has to switch the shared credentials, so they are put back whatever the answer is.
  // No answer at all counts as not taken.
  const std::string saved = config::Env.App.GrafanaAuth;
  useCredentials(password);
  const bool takes = successful(Request("GET", "/api/user", "")).ok();
  config::Env.App.GrafanaAuth = saved;
  return takes;
}

// Three cases: with no pending password one is generated, recorded and sent; a pending one that
// Grafana refuses is sent again; a pending one that it accepts only needs recording.
Status changeInitialPassword(const GetSettingFn& getSetting, const SetSettingFn& setSetting) {
  auto pending = optionalSetting(getSetting, models::kGrafanaPendingPassword);
  if (!pending) return Error{pending.message()};
  std::string password = *pending;
  if (password.empty() || !grafanaTakes(password)) {
    if (password.empty()) {
      password = helpers::RandomString(kPasswordLength);
      // Recorded before Grafana has it, so that no answer lost later can
      // leave a password nobody knows.
      if (Status st = setSetting(models::kGrafanaPendingPassword, password); !st) {
        log::Error("Could not save grafana password: {}", st.message());
        return st;
      }
    }
    // The change must be sent with the factory password, as Grafana still has that one. If it is
    // refused, these credentials stay in place.
    useCredentials(config::Env.App.GetGrafanaDefaultPassword());
    if (Status st = RequestPasswordChange(password); !st) {
      log::Error("Could not change grafana password: {}", st.message());
      return st;
    }
  }
  useCredentials(password);
  // If this fails, the pending entry is still there, and the next run finds that Grafana accepts
  // it and skips the change.
  if (Status st = setSetting(models::kGrafanaPassword, password); !st) {
    log::Error("Could not save grafana password: {}", st.message());
    return st;
  }
  (void)setSetting(models::kGrafanaPendingPassword, "");  // kept sealed; the stored password counts from now on
  log::Info("Grafana password set successfully.");
  return Status();
}

}  // namespace

// Expects the factory credentials to be in effect already; the old password in the body does not
// replace the request's own authentication.
Status RequestPasswordChange(const std::string& newPassword) {
  const nlohmann::json body = {{"oldPassword", config::Env.App.GetGrafanaDefaultPassword()},
                               {"newPassword", newPassword}};
  return successful(Request("PUT", "/api/user/password", body.dump()));
}

Status Setup(const GetSettingFn& getSetting, const SetSettingFn& setSetting) {
  log::Info("Setting up Grafana...");
  auto stored = optionalSetting(getSetting, models::kGrafanaPassword);
  if (!stored) return Error{stored.message()};
  if (!stored->empty()) {
    useCredentials(*stored);
    return Status();
  }
  return changeInitialPassword(getSetting, setSetting);
}

void SetUpAtStart(unsigned attempts, std::chrono::milliseconds pause) {
  // Comes before the URL check, so a generator is installed even when Grafana is not configured,
  // and the dereference below has an object.
  InstallGenerator();
  if (config::Env.App.GrafanaUrl.empty()) {
    log::Warning("Grafana is not configured (grafana_url): dashboards are not available");
    return;
  }
  Status st = helpers::TryDelayed(attempts, pause, [] {
    Status setUp = Setup(models::GetSetting, models::SetSetting);
    // The result is dropped on purpose: only Setup's status decides about another attempt, so a
    // failed statistics dashboard neither repeats the set-up nor counts as giving up.
    if (setUp) (void)models::GenerateStatsDashboard(*models::InstalledDashboards());
    return setUp;
  });
  if (!st) log::Critical("Giving up Grafana setup: {}", st.message());
}

}  // namespace core::grafana
