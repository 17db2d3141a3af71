// Mail bodies over the shipped catalogues, line by line.
#include "core/app/views/mail_bodies.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace core::views {
namespace {

using namespace std::chrono_literals;

// The catalogues are loaded once, before the first test of the suite, because every body below is
// built from their texts. No test changes them, so the tests can run in any order.
class MailBodiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The path starts at the macro KYV_REPO_ROOT, which must be defined when this file is
    // compiled.
    ASSERT_TRUE(i18n::SetupI18n(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n").ok());
  }
  // The translator is dereferenced without a check, so pass only a locale the loaded catalogues
  // have, such as "de" or "en".
  static const i18n::I18n& t(const char* locale) { return *i18n::Translator(locale); }
};

// freeText stays empty, so a body built with this context ends with its last value line.
const MailContext kContext{.gatewayName = "KYV Gateway"};

// All three thresholds are set, so each optional value line appears. The current value of 152 lies
// below the alarm threshold of 160 while State says "alarm": the opening sentence follows State
// and is not worked out from the numbers.
SensorNotification pressureAlarm() {
  return {.State = "alarm",
          .Sensor = "S1",
          .Tool = "T1",
          .Current = 152,
          .Warning = 150,
          .Alarm = 160,
          .MaxWarning = 155,
          .Unit = "bar",
          .Measurand = "pressure"};
}

// The whole body is compared, which fixes the order of the blocks, the empty lines between them
// and the "\r\n" after the last line.
TEST_F(MailBodiesTest, APressureAlarmInBothLanguages) {
  EXPECT_EQ(SensorMail(pressureAlarm(), kContext, t("de")),
            "Ein Sensor hat eine Alarmschwelle überschritten.\r\n"
            "\r\n"
            "Gateway: KYV Gateway\r\n"
            "\r\n"
            "Betroffener Sensor\r\n"
            "Sensor: S1\r\n"
            "Werkzeug: T1\r\n"
            "\r\n"
            "Aktueller Druck: 152 bar\r\n"
            "Warnschwelle Druck: 150 bar\r\n"
            "Alarmschwelle Druck: 160 bar\r\n"
            "Warnschwelle Maximaldruck: 155 bar\r\n");
  EXPECT_EQ(SensorMail(pressureAlarm(), kContext, t("en")),
            "A sensor has crossed an alarm threshold.\r\n"
            "\r\n"
            "Gateway: KYV Gateway\r\n"
            "\r\n"
            "Affected sensor\r\n"
            "Sensor: S1\r\n"
            "Tool: T1\r\n"
            "\r\n"
            "Current pressure: 152 bar\r\n"
            "Pressure warning threshold: 150 bar\r\n"
            "Pressure alarm threshold: 160 bar\r\n"
            "Maximum pressure warning threshold: 155 bar\r\n");
}

// Only the warning threshold is set at first, so a line for a missing value, or a negative value
// taken as missing, would show up here.
TEST_F(MailBodiesTest, ValueBlockTakesOnlyTheSetThresholdsAndNegativeOnesToo) {
  SensorNotification n{.State = "warning",
                       .Sensor = "4711",
                       .Current = 23.46,
                       .Warning = -5.5f,
                       .Unit = "°C",
                       .Measurand = "temperature"};
  const std::string body = SensorMail(n, kContext, t("en"));
  EXPECT_NE(body.find("Sensor: 4711\r\n\r\nCurrent temperature: 23.46 °C\r\n"
                      "Temperature warning threshold: -5.5 °C\r\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("Tool:"), std::string::npos) << "no tool line without a tool";
  // The search also covers the opening sentence, which names an alarm threshold when State is
  // "alarm"; the check works because State is "warning" here.
  EXPECT_EQ(body.find("alarm threshold"), std::string::npos);
  EXPECT_TRUE(body.ends_with("-5.5 °C\r\n")) << "no free text: ends with the last value line";

  // Without any threshold the value block shrinks to the current value. The expected ending starts
  // with two line ends, so the empty line before the block is checked as well.
  n.Warning.reset();
  EXPECT_TRUE(SensorMail(n, kContext, t("en")).ends_with("\r\n\r\nCurrent temperature: 23.46 °C\r\n"));
  // Widened to double, 0.1f is about 0.10000000149, so formatting the threshold as a double would
  // print those extra digits instead of 0.1.
  SensorNotification tenth{
      .State = "warning", .Sensor = "S", .Current = 0.1, .Warning = 0.1f, .Unit = "bar", .Measurand = "pressure"};
  EXPECT_NE(SensorMail(tenth, kContext, t("en")).find("threshold: 0.1 bar\r\n"), std::string::npos)
      << "single-precision thresholds are written in their shortest form";
}

TEST_F(MailBodiesTest, FreeTextEndsTheMailAfterAnEmptyLine) {
  // The line break inside the free text is a bare "\n" and stays one; only the end of the text
  // gets "\r\n".
  const MailContext withText{.gatewayName = "Halle 3", .freeText = "Bitte Instandhaltung anrufen\nDurchwahl 12"};
  EXPECT_TRUE(SensorMail(pressureAlarm(), withText, t("de"))
                  .ends_with("155 bar\r\n\r\nBitte Instandhaltung anrufen\nDurchwahl 12\r\n"));
  EXPECT_NE(SensorMail(pressureAlarm(), withText, t("de")).find("Gateway: Halle 3\r\n"), std::string::npos);
}

// DeviceType chooses the heading, "Affected sensor" or its tool counterpart. The tool's mail has
// no sensor line, and a whole voltage is written as 3, not 3.0.
TEST_F(MailBodiesTest, BatteryMailsOfSensorsAndTools) {
  EXPECT_EQ(BatteryMail({.Sensor = "S1", .Tool = "T1", .Current = 2.95, .DeviceType = "sensor"}, kContext, t("en")),
            "The battery of a device is running low.\r\n\r\nGateway: KYV Gateway\r\n\r\n"
            "Affected sensor\r\nSensor: S1\r\nTool: T1\r\n\r\nCurrent battery voltage: 2.95 V\r\n");
  EXPECT_EQ(BatteryMail({.Tool = "Presse 2", .Current = 3, .DeviceType = "tool"}, kContext, t("de")),
            "Die Batterie eines Geräts ist fast leer.\r\n\r\nGateway: KYV Gateway\r\n\r\n"
            "Betroffenes Werkzeug\r\nWerkzeug: Presse 2\r\n\r\nAktuelle Batteriespannung: 3 V\r\n");
}

TEST_F(MailBodiesTest, ForecastMailHasAnAlarmBlockOnlyWithAnAlarmTime) {
  const auto warningAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 14h + 7min + 9s + 250ms;
  // Alarm has a value but AlarmAt does not: the time alone decides whether the alarm block is
  // written.
  ForecastNotification n{.Sensor = "S1 (4711)", .Warning = 150, .Alarm = 140, .WarningAt = warningAt};
  const std::string without = ForecastMail(n, kContext, t("en"));
  EXPECT_EQ(without.find("alarm threshold"), std::string::npos) << without;
  EXPECT_NE(without.find("Gateway: KYV Gateway\r\nAffected sensor: S1 (4711)\r\n\r\n"
                         "Pressure warning threshold: 150 bar\r\nExpected on: "),
            std::string::npos)
      << without;
  // The 250 ms in warningAt would appear as ".25" if the fraction were printed. The date itself is
  // not compared.
  EXPECT_EQ(without.find(".25"), std::string::npos) << "whole seconds";
  n.AlarmAt = warningAt + 48h;
  EXPECT_NE(ForecastMail(n, kContext, t("en")).find("\r\n\r\nPressure alarm threshold: 140 bar\r\nExpected on: "),
            std::string::npos);
}

// The free text follows the list after an empty line, as it follows the values in a sensor mail.
TEST_F(MailBodiesTest, UserSettingsMailListsTheSwitchesInTheGivenOrder) {
  EXPECT_EQ(UserSettingsMail({"pressure_alarm", "forecast"}, {.gatewayName = "Halle 3", .freeText = "Gruß"}, t("de")),
            "Ihre Benachrichtigungseinstellungen für Halle 3 wurden geändert.\r\n\r\n"
            "Sie erhalten jetzt E-Mails zu:\r\n- Druckalarmen\r\n- Druckprognosen\r\n\r\nGruß\r\n");
}

}  // namespace
}  // namespace core::views
