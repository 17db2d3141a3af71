/*
 * Plays forecast.py with a small Python script in a scratch folder, where test and script talk
 * through files alone. SetAnswer writes one JSON file per sensor, which the script looks up by its
 * third argument; each run appends its arguments as a JSON line to calls.jsonl, which Calls reads
 * back. The constructor lays out the folder before either is used.
 */
#include "core/app/forecasts/testing/forecast_script_stand_in.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace core::forecasts::test {
namespace {

using Json = nlohmann::json;

// Records its arguments, then answers from answers/<sensor>.json.
constexpr const char* kScript = R"(import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(sys.argv[1:]) + "\n")
try:
    with open(os.path.join(here, "answers", sys.argv[3] + ".json")) as f:
        answer = json.load(f)
except (IndexError, OSError):
    sys.stderr.write("no answer\n")
    sys.exit(2)
sys.stdout.write(answer["out"])
sys.stderr.write(answer["err"])
sys.stdout.flush()
sys.stderr.flush()
if answer["hang"]:
    time.sleep(3600)
sys.exit(answer["exit"])
)";

}  // namespace

ForecastScriptStandIn::ForecastScriptStandIn() {
  std::filesystem::create_directory(dir_.file("answers"));
  helpers::testing::WriteText(dir_.file("forecast.py"), kScript);
}

void ForecastScriptStandIn::SetAnswer(const std::string& sensorMac, const test::Answer& answer) {
  // The script reads all four keys without defaults, so a name changed here must change in kScript
  // too.
  Json a{{"out", answer.out}, {"err", answer.err}, {"exit", answer.exitStatus}, {"hang", answer.hang}};
  const std::string path = dir_.file("answers/" + sensorMac + ".json");
  helpers::testing::WriteText(path + ".new", a.dump());
  std::filesystem::rename(path + ".new", path);  // a running script sees the old or the new answer
}

std::vector<std::vector<std::string>> ForecastScriptStandIn::Calls() const {
  std::vector<std::vector<std::string>> out;
  // Before the first run the file does not exist; the stream then fails to open, the loop reads
  // nothing and the result is empty.
  std::ifstream calls(dir_.file("calls.jsonl"));
  for (std::string line; std::getline(calls, line);) out.push_back(Json::parse(line).get<std::vector<std::string>>());
  return out;
}

ScriptSettings ForecastScriptStandIn::Settings(std::chrono::milliseconds timeout) const {
  return {.victoriaHost = "http://victoria.test:8428", .workingDir = dir_.path(), .timeout = timeout};
}

}  // namespace core::forecasts::test
