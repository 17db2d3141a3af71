#pragma once
// The plain-text bodies of the mails to users, in the recipient's language:
// sensor warnings and alarms, battery warnings, pressure forecasts and the
// confirmation of changed notification settings. Every line ends in "\r\n";
// numbers are the shortest decimals that read back to the same value.
//
// Stateless; any thread once the catalogues are loaded.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config/i18n/i18n.h"

namespace core::views {

// What every mail to users names besides its own data.
struct MailContext {
  std::string gatewayName{};
  std::string freeText{};  // empty: no free-text block
};

// A temperature or pressure mail. Thresholds that are not set are left out.
struct SensorNotification {
  std::string State{};  // "warning", "alarm"
  std::string Sensor{};
  std::string Tool{};  // empty: no tool line
  double Current = 0;
  std::optional<float> Warning{};
  std::optional<float> Alarm{};
  std::optional<float> MaxWarning{};
  std::string Unit{};
  std::string Measurand{};  // "temperature", "pressure"
};

struct BatteryNotification {
  std::string Sensor{};
  std::string Tool{};
  double Current = 0;
  std::string DeviceType{};  // "sensor", "tool"
};

struct ForecastNotification {
  std::string Sensor{};
  float Warning = 0;
  float Alarm = 0;
  std::chrono::system_clock::time_point WarningAt{};
  std::optional<std::chrono::system_clock::time_point> AlarmAt{};
};

std::string SensorMail(const SensorNotification& n, const MailContext& context, const i18n::I18n& t);
std::string BatteryMail(const BatteryNotification& n, const MailContext& context, const i18n::I18n& t);
std::string ForecastMail(const ForecastNotification& n, const MailContext& context, const i18n::I18n& t);
// One line per setting word ("pressure_alarm", ...), in the given order.
std::string UserSettingsMail(const std::vector<std::string>& settings, const MailContext& context,
                             const i18n::I18n& t);

}  // namespace core::views
