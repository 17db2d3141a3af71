/*
 * Builds the plain-text bodies of the notification mails. Each public function fills a
 * MailTemplate from top to bottom and returns its text, so the order of the calls is the order of
 * the lines. Words come from the translations by key, some keys being put together from fields of
 * the notification. The context's free text comes last in every mail.
 */
#include "core/app/views/mail_bodies.h"

#include "core/app/models/number_text.h"
#include "core/app/views/gateway_time.h"

namespace core::views {
namespace {

class MailTemplate {
 public:
  // Lines end in CRLF, the line end of mail; without an argument an empty line is written.
  void addLine(const std::string& line = "") { text_ += line + "\r\n"; }
  void labelled(const std::string& label, const std::string& value) { addLine(label + ": " + value); }
  void measured(const std::string& label, const std::string& number, const std::string& unit) {
    addLine(label + ": " + number + " " + unit);
  }
  // An empty line and the text as stored, when there is one.
  void freeText(const std::string& text) {
    if (text.empty()) return;
    addLine();
    addLine(text);
  }
  void gatewayBlock(const std::string& gatewayName, const i18n::I18n& t) {
    addLine();
    labelled(t.T("mail.sensor.gateway_name"), gatewayName);
    addLine();
  }
  void sensorBlock(const std::string& sensor, const std::string& tool, const i18n::I18n& t) {
    addLine(t.T("mail.sensor.affected_sensor"));
    labelled(t.T("models.sensor.title"), sensor);
    if (!tool.empty()) labelled(t.T("models.tool.title"), tool);
  }
  std::string text() const { return text_; }

 private:
  std::string text_;
};

std::string number(double v) { return models::JsonNumber(v); }
// A float keeps its own overload: widened to double, 0.1f would print as 0.10000000149011612.
std::string number(float v) { return models::JsonNumber(v); }

std::string rfc3339(std::chrono::system_clock::time_point at) {
  return LocalTime(std::chrono::floor<std::chrono::seconds>(at));
}

}  // namespace

std::string SensorMail(const SensorNotification& n, const MailContext& context, const i18n::I18n& t) {
  MailTemplate mail;
  mail.addLine(t.T("mail.sensor.state." + n.State));
  mail.gatewayBlock(context.gatewayName, t);
  mail.sensorBlock(n.Sensor, n.Tool, t);
  mail.addLine();
  // The measurand is part of the key: "pressure" gives mail.sensor.pressure.current, .warning and
  // so on, so a new measurand needs its own set of translations.
  const std::string prefix = "mail.sensor." + n.Measurand;
  mail.measured(t.T(prefix + ".current"), number(n.Current), n.Unit);
  // Pointers to the optionals: *value tests whether the threshold is set and **value reads it. The
  // table fixes the order of the lines.
  const std::pair<const char*, const std::optional<float>*> thresholds[] = {
      {".warning", &n.Warning}, {".alarm", &n.Alarm}, {".max_warning", &n.MaxWarning}};
  for (const auto& [suffix, value] : thresholds) {
    if (*value) mail.measured(t.T(prefix + suffix), number(**value), n.Unit);
  }
  mail.freeText(context.freeText);
  return mail.text();
}

std::string BatteryMail(const BatteryNotification& n, const MailContext& context, const i18n::I18n& t) {
  MailTemplate mail;
  mail.addLine(t.T("mail.battery.state"));
  mail.gatewayBlock(context.gatewayName, t);
  // Any device type other than "tool" gets the sensor block, with the tool's line only when n.Tool
  // is not empty.
  if (n.DeviceType == "tool") {
    mail.addLine(t.T("mail.battery.affected_tool"));
    mail.labelled(t.T("models.tool.title"), n.Tool);
  } else {
    mail.sensorBlock(n.Sensor, n.Tool, t);
  }
  mail.addLine();
  mail.measured(t.T("mail.sensor.battery.current"), number(n.Current), "V");
  mail.freeText(context.freeText);
  return mail.text();
}

std::string ForecastMail(const ForecastNotification& n, const MailContext& context, const i18n::I18n& t) {
  MailTemplate mail;
  mail.addLine(t.T("mail.forecast.state"));
  mail.addLine();
  mail.labelled(t.T("mail.sensor.gateway_name"), context.gatewayName);
  // The same key is a heading of its own in sensorBlock and a label before a colon here, so its
  // translation has to suit both.
  mail.labelled(t.T("mail.sensor.affected_sensor"), n.Sensor);
  mail.addLine();
  mail.measured(t.T("mail.sensor.pressure.warning"), number(n.Warning), "bar");
  mail.labelled(t.T("mail.forecast.prognosis"), rfc3339(n.WarningAt));
  // Without an alarm time the alarm threshold is left out too, not just its date.
  if (n.AlarmAt) {
    mail.addLine();
    mail.measured(t.T("mail.sensor.pressure.alarm"), number(n.Alarm), "bar");
    mail.labelled(t.T("mail.forecast.prognosis"), rfc3339(*n.AlarmAt));
  }
  mail.freeText(context.freeText);
  return mail.text();
}

std::string UserSettingsMail(const std::vector<std::string>& settings, const MailContext& context,
                             const i18n::I18n& t) {
  MailTemplate mail;
  mail.addLine(t.T("mail.user_settings.headline", {{"gateway", context.gatewayName}}));
  mail.addLine();
  mail.addLine(t.T("mail.user_settings.info"));
  // Each word ends a translation key, so a new setting needs a text under
  // mail.user_settings.settings.
  for (const auto& word : settings) mail.addLine("- " + t.T("mail.user_settings.settings." + word));
  mail.freeText(context.freeText);
  return mail.text();
}

}  // namespace core::views
