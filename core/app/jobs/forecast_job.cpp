/*
 * Runs the forecast script for one sensor after the other, checks and parses what it prints, and
 * turns the result into a stored forecast, notices and dashboards. Perform hands the sensors to
 * forecastSensor, whose failure paths meet in handleGenerationError; a fresh forecast and a stored
 * one both end in notifyForecastWarning. That method records the mails it sent, and the recipient
 * query of later passes reads those records. The stop source is shared by the loop, the running
 * script and the failure path, so an interrupted run is not taken for a failed one.
 */
#include "core/app/jobs/forecast_job.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/app/mailers/mailers.h"
#include "core/app/models/dashboards.h"
#include "core/app/models/graph.h"
#include "core/app/models/notification.h"
#include "core/app/models/settings.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::days kNoticeWindow{7};
// Millisecond texts of the years up to 33658.
constexpr std::size_t kMaxTimeDigits = 15;

// Digits alone, at most 15 of them, so a key that passes fits a 64-bit number when it is turned
// into a time.
bool isMillisText(const std::string& text) {
  if (text.empty() || text.size() > kMaxTimeDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<models::Forecast> toForecast(const std::string& member, const Json& value) {
  // Must come before items(), which also walks arrays and gives their indexes as keys: [1,2] would
  // otherwise pass as the times "0" and "1".
  if (!value.is_object()) return Error{"member '" + member + "' is no object"};
  models::Forecast forecast;
  for (const auto& [time, pressure] : value.items()) {
    if (!isMillisText(time)) return Error{"'" + time + "' is no time in milliseconds"};
    if (!pressure.is_number() || !std::isfinite(pressure.get<double>()))
      return Error{"the pressure at " + time + " is no number"};
    forecast[time] = pressure.get<double>();
  }
  return forecast;
}

}  // namespace

Result<models::Forecast> ParseForecastOutput(const std::string& output, std::size_t maxBytes) {
  // Size and nesting are checked before the parser builds a tree from the text.
  if (Status shape = helpers::CheckJsonShape(output, maxBytes); !shape) return Error{shape.message()};
  Json parsed = Json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return Error{"the output is no JSON"};
  if (!parsed.is_object()) return Error{"the output is no JSON object"};
  std::optional<models::Forecast> first;
  // Members come sorted by name, so "first" means the first name and not the first printed. The
  // rest are still checked, and one faulty member fails the whole output.
  for (const auto& [member, value] : parsed.items()) {
    auto forecast = toForecast(member, value);
    if (!forecast) return Error{forecast.status().message()};
    if (!first) first = std::move(*forecast);
  }
  return first.value_or(models::Forecast{});
}

ForecastJob::ForecastJob(forecasts::ScriptSettings settings) : settings_(std::move(settings)) {}

void ForecastJob::Perform() {
  if (Status disabled = forecasts::Disabled(); !disabled) {
    log::Warning("Cancelling forecast job: {}", disabled.message());
    return;
  }
  for (const auto& sensor : data_store::AllSensors()) {
    if (stop_.stop_requested()) return;
    forecastSensor(sensor);
  }
}

void ForecastJob::forecastSensor(const models::Sensor& sensor) {
  const std::string& mac = sensor.macAddress;
  helpers::CommandOutput out = forecasts::PressureForecast(sensor, settings_, stop_.get_token());
  if (!out.status) {
    if (stop_.stop_requested()) return;  // shutting down: the stored forecast is not at fault
    log::Error("Could not fetch forecast for sensor: {} - {} {}", mac, out.text, out.status.message());
    return handleGenerationError(mac);
  }
  auto forecast = ParseForecastOutput(out.text, settings_.maxOutputBytes);
  if (!forecast) {
    log::Error("Could not parse forecast for sensor '{}': {}", mac, forecast.status().message());
    return handleGenerationError(mac);
  }
  // Parsing accepts {} and {"forecast":{}}, but storing that would leave the sensor with a
  // forecast without values, so it counts as a failed run here.
  if (forecast->empty()) {
    log::Error("Could not extract any data from forecast for sensor '{}'", mac);
    return handleGenerationError(mac);
  }
  models::SaveForecast(*forecast, mac);
  notifyForecastWarning(mac, *forecast);
  models::GenerateForecastGraph(*models::InstalledDashboards(), sensor, *forecast);
}

// The stored forecast stays, marked as not current, and still gives notices.
void ForecastJob::handleGenerationError(const std::string& sensorMac) {
  auto stored = models::FindSensorForecast(sensorMac);
  if (!stored) return;
  stored->lastSuccessful = false;
  if (Status saved = models::SaveSensorForecast(*stored); !saved)
    log::Error("Could not mark forecast of sensor '{}': {}", sensorMac, saved.message());
  if (auto previous = stored->ToForecast()) notifyForecastWarning(sensorMac, *previous);
}

void ForecastJob::notifyForecastWarning(const std::string& sensorMac, const models::Forecast& forecast) {
  const auto config = data_store::FindSensorConfig(sensorMac);
  if (!config) return;
  const models::MillisStr warningKey = models::ShortfallTimestamp(forecast, config->pressureWarning);
  if (warningKey.empty()) return;
  const auto now = std::chrono::system_clock::now();
  const auto warningAt = models::ToTime(warningKey);
  // The first shortfall alone decides: one an hour ago gives no notice, even when a later point,
  // say two days ahead, is also below the threshold.
  if (warningAt < now || warningAt > now + kNoticeWindow) return;
  std::optional<models::TimePoint> alarmAt;
  // The alarm time is not held to the window; it merely adds to the mail, and stays empty when the
  // forecast does not fall that low.
  if (auto alarmKey = models::ShortfallTimestamp(forecast, config->pressureAlarm); !alarmKey.empty())
    alarmAt = models::ToTime(alarmKey);
  for (const auto& user : forecastRecipients(sensorMac)) {
    if (Status sent = mailers::SendForecastMail(user, config, warningAt, alarmAt); !sent) {
      log::Error("Could not send pressure forecast mail: {}", sent.message());
      // No notification is recorded, so this user is still due at the next pass, and the others
      // are mailed regardless.
      continue;
    }
    models::SensorNotificationSent(sensorMac, "forecast", user.id);
    log::Debug("Sent forecast mail notification to {}", user.email);
  }
}

// Users who asked for forecast notices and were not mailed one about the
// sensor within the mail interval (read anew on every use); none while
// the interval cannot be read.
std::vector<models::User> ForecastJob::forecastRecipients(const std::string& sensorMac) {
  const auto interval = models::MailInterval(models::kForecastMailInterval);
  if (!interval) return {};
  auto users = models::UsersQuery();
  models::NotifyOn(users, models::Notify::Forecast);
  models::NotificationRecipient(users, "forecast", "sensor", sensorMac, std::chrono::seconds(*interval));
  auto found = models::FindUsers(users);
  if (!found) return {};
  return std::move(*found);
}

}  // namespace core::jobs
