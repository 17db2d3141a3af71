#pragma once
// A forecast.py of the tests' own in a scratch folder: it records the
// arguments of every run and answers each sensor as the test scripted it
// (output, failure, a hang); an unscripted sensor fails with "no answer".
//
// Test code only. One per test; the folder goes with the object. The
// runs it records come from whatever thread ran the script.

#include <chrono>
#include <string>
#include <vector>

#include "core/app/forecasts/pressure_forecast.h"
#include "core/app/helpers/test_support.h"

namespace core::forecasts::test {

struct Answer {
  std::string out{};     // standard output
  std::string err{};     // standard error output
  int exitStatus = 0;
  bool hang = false;     // sleeps far beyond any test's time-out after writing
};

class ForecastScriptStandIn {
 public:
  ForecastScriptStandIn();

  // How the script answers runs for `sensorMac` from now on.
  void SetAnswer(const std::string& sensorMac, const Answer& answer);
  // The arguments of every run so far (after "forecast.py"), in run order.
  std::vector<std::vector<std::string>> Calls() const;
  // Settings that run this script, with the given time-out.
  ScriptSettings Settings(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  helpers::testing::TempDir dir_;
};

}  // namespace core::forecasts::test
