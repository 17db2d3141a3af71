#pragma once
// The forecast job of standalone mode (every 12 h): for every sensor of the
// live store, one after the other, the forecast script's answer is stored,
// the sensor's forecast dashboards are made anew, and the users who asked
// for forecast notices are mailed when the forecast falls below the
// sensor's pressure warning threshold within the next 7 days. A failed run
// (error, time-out, output that is no forecast) marks the stored forecast
// as not current and mails from it instead.
//
// Perform runs in its background job's thread only; the script runs are
// sequential and each is bounded by the script's time-out. Interrupt (any
// thread) kills a running script and ends the pass; later passes do nothing.

#include <stop_token>
#include <string>
#include <vector>

#include "core/app/forecasts/pressure_forecast.h"
#include "core/app/jobs/background_job.h"
#include "core/app/models/device.h"
#include "core/app/models/forecast.h"
#include "core/app/models/user.h"
#include "shared/result/result.h"

namespace core::jobs {

// The forecast of the script's output: one object whose member value (the
// first, when several) maps millisecond texts to pressures; an error naming
// what is wrong otherwise. An empty forecast is no error.
Result<models::Forecast> ParseForecastOutput(const std::string& output, std::size_t maxBytes);

class ForecastJob : public Performable {
 public:
  explicit ForecastJob(forecasts::ScriptSettings settings);

  void Perform() override;
  void Interrupt() override { stop_.request_stop(); }
  std::string Name() const override { return "ForecastJob"; }

 private:
  void forecastSensor(const models::Sensor& sensor);
  void handleGenerationError(const std::string& sensorMac);
  void notifyForecastWarning(const std::string& sensorMac, const models::Forecast& forecast);
  std::vector<models::User> forecastRecipients(const std::string& sensorMac);

  forecasts::ScriptSettings settings_;
  std::stop_source stop_;
};

}  // namespace core::jobs
