/*
 * Turns a sensor into the argument vector of the forecast script, runs it and hands back its
 * trimmed output. ForecastCommand checks both identifiers and takes the time as an argument, so
 * only PressureForecast reads the clock, adds the stop token and blocks on the run. Nothing is
 * kept between calls.
 */
#include "core/app/forecasts/pressure_forecast.h"

#include <ctime>

#include <fmt/core.h>

#include "core/app/models/mac_address.h"
#include "core/lib/log/log.h"

namespace core::forecasts {
namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  // The search from the end cannot fail here, since a non-blank character was found above.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string commandLine(const helpers::Command& c) {
  std::string line = c.program;
  for (const auto& a : c.args) line += " " + a;
  return line;
}

}  // namespace

std::string ScriptTime(models::TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction below non-negative even for times before
  // 1970.
  const auto micros = floor<microseconds>(t);
  const auto secs = floor<seconds>(micros);
  const std::time_t whole = system_clock::to_time_t(secs);
  std::tm utc{};
  // gmtime_r fills the caller's own struct; plain gmtime shares one between threads.
  gmtime_r(&whole, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  if (const auto fraction = (micros - secs).count(); fraction != 0) {
    // Padding to six digits keeps the place value: 1 us gives "000001", while 250000 us gives
    // "250000" and then "25". A zero fraction never gets here, so a digit other than 0 is always
    // found.
    std::string digits = fmt::format("{:06d}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<helpers::Command> ForecastCommand(const models::Sensor& sensor, const ScriptSettings& settings,
                                         models::TimePoint now) {
  // A tool identifier that is set but empty counts as no tool.
  const std::string tool = sensor.HasTool() && !sensor.toolIdentifier->empty() ? *sensor.toolIdentifier
                                                                             : std::string(models::kNoTool);
  if (!models::IsMacAddress(sensor.macAddress)) return Error{"sensor identifier is no MAC address"};
  if (!models::IsMacAddress(tool)) return Error{"tool identifier is no MAC address"};
  using days = std::chrono::days;
  // For nice, "-10" is an adjustment of plus 10, so the script runs at lower priority.
  return helpers::Command{
      .program = "nice",
      .args = {"-10", "python3", "forecast.py", settings.victoriaHost, tool, sensor.macAddress,
               ScriptTime(now - days(2)), ScriptTime(now - days(1)), ScriptTime(now)},
      .workingDir = settings.workingDir.string(),
      .timeout = settings.timeout,
      .maxOutputBytes = settings.maxOutputBytes,
  };
}

helpers::CommandOutput PressureForecast(const models::Sensor& sensor, const ScriptSettings& settings,
                                        std::stop_token stop) {
  auto command = ForecastCommand(sensor, settings, std::chrono::system_clock::now());
  // A refused identifier ends here with empty text, before any process is started.
  if (!command) return {"", command.status()};
  command->stop = std::move(stop);
  log::Debug("Executing `{}`", commandLine(*command));
  helpers::CommandOutput out = helpers::ExecCommand(*command);
  out.text = trimmed(out.text);
  return out;
}

Status Disabled() {
  helpers::CommandOutput which = helpers::ExecCommand({.program = "which", .args = {"python3"}});
  // Every failure of the run gives this one message, whatever its cause.
  if (!which.status) return Error{"no python3 found in environment"};
  return {};
}

}  // namespace core::forecasts
