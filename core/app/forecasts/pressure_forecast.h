#pragma once
// The outside forecast script: `nice -10 python3 forecast.py <victoria host>
// <tool> <sensor> <three times>`, run from an argument vector (never through
// a shell) in the folder that holds forecast.py, and killed when it runs
// longer than its time-out or writes more than its cap.
//
// Stateless; any thread. A run blocks the calling thread until the script
// ends or is killed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>

#include "core/app/helpers/exec_command.h"
#include "core/app/models/device.h"
#include "core/app/models/device_time.h"
#include "shared/result/result.h"

namespace core::forecasts {

struct ScriptSettings {
  std::string victoriaHost{};              // app.victoria_host
  std::filesystem::path workingDir = ".";  // where forecast.py lies
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // app.forecast_timeout
  std::size_t maxOutputBytes = 16 << 20;
};

// A time in UTC as the script takes it: "2024-03-05T14:07:09.25Z", the
// fraction of up to six digits without trailing zeros, none when zero.
std::string ScriptTime(models::TimePoint t);

// The command for the sensor at `now`: the times two days and one day
// before `now` and `now`; the tool "00:00:00:00:00:00" when the sensor has
// none. An error when the sensor or its tool is no MAC address.
Result<helpers::Command> ForecastCommand(const models::Sensor& sensor, const ScriptSettings& settings,
                                         models::TimePoint now);

// Runs the script for the sensor; the text, trimmed of surrounding white
// space, is its standard output on success, its standard error output with
// the error otherwise. A stop request kills the script. Logs the command
// line at DEBUG.
helpers::CommandOutput PressureForecast(const models::Sensor& sensor, const ScriptSettings& settings,
                                        std::stop_token stop = {});

// "no python3 found in environment" unless `which python3` succeeds.
Status Disabled();

}  // namespace core::forecasts
