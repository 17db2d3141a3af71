/*
 * Turns a device state, a forecast or a settings change into one mail per call. The public
 * functions gather names, values and limits, take the shared gateway name and free text, and pass
 * a body builder to one common send step. That step picks the translator once, so subject and body
 * come out in the same language. Temperature and pressure mails share one helper, the two battery
 * mails another. A missing device is refused before any lookup; a delivery error comes back as the
 * Status of the last step.
 */
#include "core/app/mailers/mailers.h"

#include <any>
#include <functional>
#include <memory>

#include "core/app/data_store/configs.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/settings.h"
#include "core/app/views/mail_bodies.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/notifications/email.h"

namespace core::mailers {
namespace {

const Error kNoSensor{"no sensor given"};

// Reads through the cache under the setting's own key. A setting that was never stored makes the
// reader return nullopt, which ends here as empty text, not as an error.
std::string freeText() {
  auto text = models::CachedOrRead<std::string>(models::kMailFreeText, []() -> std::optional<std::string> {
    auto stored = models::GetSetting(models::kMailFreeText);
    if (!stored) return std::nullopt;
    return *stored;
  });
  return text.value_or("");
}

std::string gatewayName() { return models::GetSettingOrDefault(models::kGatewayName); }

views::MailContext context() { return {.gatewayName = gatewayName(), .freeText = freeText()}; }

// Without any catalogue the keys themselves are written.
Status send(const models::User& recipient, const std::string& subjectKey,
            const std::function<std::string(const i18n::I18n&)>& body) {
  const i18n::I18n* t = i18n::Translator(recipient.locale);
  // Built once, on first use, and kept until the program ends, so the pointer taken on the next
  // line stays valid while subject and body are made.
  static const i18n::I18n keysOnly("", std::make_shared<const i18n::CatalogueSet>());
  if (!t) t = &keysOnly;
  return notifications::Email{.To = {recipient.email}, .Subject = t->T(subjectKey), .Content = body(*t)}.Send();
}

// The configured name wins. Without a configuration, or with an empty name in it, the serial
// number is used, so the mail still identifies the sensor.
std::string sensorName(const models::Sensor& sensor) {
  auto config = models::FindSensorConfig(sensor.macAddress);
  return config && !config->name.empty() ? config->name : std::to_string(sensor.serialNumber);
}

std::string toolName(const models::Tool& tool) { return tool.name.empty() ? std::to_string(tool.serialNumber) : tool.name; }

// Empty when the sensor has no tool or the live store does not know it.
std::string toolNameOf(models::Sensor sensor) {
  auto tool = sensor.GetTool();
  return tool ? toolName(*tool) : "";
}

Status sendSensorMail(const models::User& recipient, const std::optional<models::Sensor>& sensor,
                      const std::string& level, bool pressure) {
  if (!sensor) return kNoSensor;
  views::SensorNotification n{.State = level,
                              .Sensor = sensorName(*sensor),
                              .Tool = toolNameOf(*sensor),
                              .Current = pressure ? sensor->RoundPressure() : sensor->RoundTemperature(),
                              .Unit = pressure ? "bar" : "°C",
                              .Measurand = pressure ? "pressure" : "temperature"};
  // A sensor without a configuration still gets its mail; both limits then keep the values the
  // notification type starts with.
  if (auto config = models::FindSensorConfig(sensor->macAddress)) {
    n.Warning = pressure ? config->pressureWarning : config->temperatureWarning;
    n.Alarm = pressure ? config->pressureAlarm : config->temperatureAlarm;
  }
  if (pressure) {
    // Unlike the two limits above, this one comes from the sensor's options in the data store, and
    // it is filled for pressure alone.
    if (auto options = data_store::FindSensorOptions(sensor->macAddress)) n.MaxWarning = options->maxPressureWarning;
  }
  const auto ctx = context();
  // Measurand and level select the subject: a pressure mail with level "alarm" uses the key
  // "mail.sensor.subject.pressure_alarm". The level must therefore match a catalogue key. The
  // lambda can hold `n` and `ctx` by reference because send calls it before returning.
  return send(recipient, "mail.sensor.subject." + n.Measurand + "_" + level,
              [&](const i18n::I18n& t) { return views::SensorMail(n, ctx, t); });
}

Status sendBatteryMail(const models::User& recipient, const views::BatteryNotification& n) {
  const auto ctx = context();
  return send(recipient, "mail.battery.subject", [&](const i18n::I18n& t) { return views::BatteryMail(n, ctx, t); });
}

}  // namespace

Status SendTemperatureMail(const models::User& recipient, const std::optional<models::Sensor>& sensor,
                           const std::string& notificationType) {
  return sendSensorMail(recipient, sensor, notificationType, false);
}

Status SendPressureMail(const models::User& recipient, const std::optional<models::Sensor>& sensor,
                        const std::string& notificationType) {
  return sendSensorMail(recipient, sensor, notificationType, true);
}

Status SendSensorBatteryMail(const models::User& recipient, const std::optional<models::Sensor>& sensor) {
  if (!sensor) return kNoSensor;
  return sendBatteryMail(recipient, {.Sensor = sensorName(*sensor),
                                     .Tool = toolNameOf(*sensor),
                                     .Current = sensor->battery,
                                     .DeviceType = "sensor"});
}

Status SendToolBatteryMail(const models::User& recipient, const std::optional<models::Tool>& tool) {
  if (!tool) return Error{"no tool given"};
  // `Sensor` is left at its default here, as the battery belongs to the tool itself.
  return sendBatteryMail(recipient, {.Tool = toolName(*tool), .Current = tool->battery, .DeviceType = "tool"});
}

Status SendForecastMail(const models::User& recipient, const std::optional<models::SensorConfig>& sensorConfig,
                        std::chrono::system_clock::time_point warningAt,
                        std::optional<std::chrono::system_clock::time_point> alarmAt) {
  if (!sensorConfig) return kNoSensor;
  // Works from the stored configuration alone, without a live sensor. A configuration named "Press
  // A" with serial number 1234 is written as "Press A (1234)".
  views::ForecastNotification n{.Sensor = sensorConfig->name + " (" + std::to_string(sensorConfig->serialNumber) + ")",
                                .Warning = sensorConfig->pressureWarning,
                                .Alarm = sensorConfig->pressureAlarm,
                                .WarningAt = warningAt,
                                .AlarmAt = alarmAt};
  const auto ctx = context();
  return send(recipient, "mail.forecast.subject", [&](const i18n::I18n& t) { return views::ForecastMail(n, ctx, t); });
}

Status SendUserSettingsMail(const models::User& recipient, const std::vector<std::string>& settings) {
  // There is no device to check, so this mail is sent for an empty list of settings too.
  const auto ctx = context();
  return send(recipient, "mail.user_settings.subject",
              [&](const i18n::I18n& t) { return views::UserSettingsMail(settings, ctx, t); });
}

}  // namespace core::mailers
