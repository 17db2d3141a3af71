// The forecast job against the test broker (sensors and their configurations
// reach the live store as gateways publish them), the test database, the
// SMTP stand-in, a stand-in forecast.py and a dashboard generator of the
// test's own.
#include "core/app/jobs/forecast_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app/data_store/testing/live_store.h"
#include "core/app/forecasts/testing/forecast_script_stand_in.h"
#include "core/app/helpers/cache.h"
#include "core/app/helpers/timestamp.h"
#include "core/app/models/dashboards.h"
#include "core/app/models/forecast.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/user.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"
#include "core/tests/support/services.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using forecasts::test::Answer;
using forecasts::test::ForecastScriptStandIn;
using Json = nlohmann::json;

// Records the forecast dashboards asked for; every other kind fails.
class ForecastDashboards : public models::DashboardGenerator {
 public:
  struct Call {
    std::string tool, sensor;
    bool psi;
    std::size_t points;
  };

  std::vector<Call> Calls() {
    // Returns a copy taken under the lock, so a caller can walk it while a pass adds further
    // calls.
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<models::Dashboard> GenerateForecastGraph(uint64_t, const std::string& tool, const std::string& sensor,
                                                  const models::ForecastArr& points, bool psi) override {
    std::lock_guard lock(mu_);
    calls_.push_back({tool, sensor, psi, points.size()});
    // The id counts the calls from 1, so successive graphs get different ids and paths.
    return models::Dashboard{calls_.size(), "/d/forecast-" + std::to_string(calls_.size())};
  }
  Result<models::Dashboard> GenerateSensorGraph(uint64_t, const std::string&, const std::string&) override {
    return unexpected();
  }
  Result<models::Dashboard> GenerateSensorEvaluation(uint64_t, const std::string&, const std::string&) override {
    return unexpected();
  }
  Result<models::Dashboard> GenerateToolGraph(uint64_t, const std::string&,
                                              const std::map<std::string, uint32_t>&) override {
    return unexpected();
  }
  Result<models::Dashboard> CreateStatsDashboard() override { return unexpected(); }
  Result<models::Dashboard> GenerateDataViewer(uint64_t, const std::map<std::string, models::ForecastArr>&,
                                               const std::string&) override {
    return unexpected();
  }

 private:
  static Error unexpected() { return Error{"not a forecast dashboard"}; }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Millisecond text of now + `ahead`.
std::string millisAt(system_clock::duration ahead) {
  return std::to_string(duration_cast<milliseconds>((system_clock::now() + ahead).time_since_epoch()).count());
}

// A forecast of pressures over times relative to now, as the script prints it.
std::string forecastOutput(const std::vector<std::pair<system_clock::duration, double>>& points) {
  Json values = Json::object();
  for (const auto& [ahead, pressure] : points) values[millisAt(ahead)] = pressure;
  return Json{{"forecast", values}}.dump();
}

// The live store outlives a single test and keeps the sensors of earlier ones, and a pass runs the
// script for those too. Hence the tests pick out rows, runs, graphs and mails by the MAC or name
// of a sensor of their own, while the database starts empty for each of them.
class ForecastJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::SetupI18n(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n").ok());
  }

  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    KYV_REQUIRE_BROKER();
    live_ = data_store::test::Live();
    ASSERT_NE(live_, nullptr) << "the live store could not subscribe on the test broker";
    // Removes the users, forecasts and notifications of the test before, so a mail interval begun
    // there cannot hold back a mail here.
    models::test::DropAllTables();
    ASSERT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
    helpers::Cache(models::kMailFreeText, std::string());
    ASSERT_TRUE(smtp_.Start());
    models::CacheSMTPConfig(
        {.host = "127.0.0.1", .port = smtp_.Port(), .username = "mailer", .password = "mail-pass", .insecureTLS = true});
    models::InstallDashboards(dashboards_);
    // logged() searches from here on, because the log belongs to the shared live store and still
    // holds the lines of earlier tests.
    logMark_ = live_->LogMark();
  }

  void TearDown() override {
    models::InstallDashboards(nullptr);
    models::CacheSMTPConfig({});
    models::Close();
  }

  // A sensor heard by the local gateway under `tool`, configured with the
  // thresholds and a name that its mails carry.
  std::string addSensor(const std::string& tool, double warning = 100, double alarm = 80) {
    const std::string mac = data_store::test::NextMac();
    Json packet{{"SNr", 17}, {"SId", 1}, {"temp", 20.5}, {"press", 150}, {"batt", 3.1}, {"rssi", -60}};
    live_->Publish("gateways/local/tools/" + tool + "/sensors/" + mac, packet.dump());
    EXPECT_TRUE(live_->WaitForSensor(mac)) << mac;
    Json config{{"WerkzeugId", tool}, {"SerialNumber", 17}, {"Name", nameOf(mac)}, {"PressureWarning", warning},
                {"PressureAlarm", alarm}};
    live_->Publish("gateways/local/sensors/" + mac + "/config", config.dump());
    // Without this wait a pass could start before the configuration has arrived; the job then
    // finds no thresholds and mails nothing, and a test would fail by chance.
    EXPECT_TRUE(live_->sensorConfigs.WaitUntil([&](const auto& all) {
      return data_store::test::CountFor(all, mac, &models::SensorConfig::sensorIdentifier) > 0;
    })) << mac;
    return mac;
  }

  // Sensor names are short; the MAC's last two pairs keep them apart.
  static std::string nameOf(const std::string& mac) { return "S" + mac.substr(12, 2) + mac.substr(15, 2); }

  models::User addUser(const std::string& email, bool notifyForecast = true) {
    models::User u = models::NewUser(email, "secret-pass-1");
    u.role = "admin";
    u.locale = "en";
    u.notifyForecast = notifyForecast;
    EXPECT_TRUE(u.Save());
    return u;
  }

  // A run's time-out far beyond its work: the script runs niced, and a
  // loaded 2-core machine starved runs past 30 s.
  void perform() {
    // A fresh job, run in the test's own thread: when this returns, the mails have been sent and
    // the rows written.
    ForecastJob job(script_.Settings(120s));
    job.Perform();
  }

  // The arguments of the runs for the sensor.
  std::vector<std::vector<std::string>> callsFor(const std::string& mac) {
    std::vector<std::vector<std::string>> out;
    // Argument 1 is the tool and 2 the sensor, so calls with fewer than three arguments are passed
    // over before the comparison.
    for (auto& call : script_.Calls())
      if (call.size() > 2 && call[2] == mac) out.push_back(call);
    return out;
  }

  // The sensor names of the mails received, and to whom.
  std::vector<std::string> mailed() {
    std::vector<std::string> out;
    for (const auto& e : smtp_.Events("data")) {
      const std::string content = e["content"];
      const auto at = content.find("Affected sensor: ");
      if (at == std::string::npos) continue;
      // The name starts after the 17 characters of the label and ends before the " (" that follows
      // it: "Affected sensor: S0A1B (" gives S0A1B.
      out.push_back(content.substr(at + 17, content.find(" (", at) - at - 17));
    }
    return out;
  }

  static std::vector<std::string> notificationRows(const std::string& mac) {
    return models::test::Column(
        R"(SELECT "type" || ' ' || "reference_type" || ' ' || "user_id" FROM "notifications" )"
        R"(WHERE "reference_identifier" = $1 ORDER BY "id")",
        {mac});
  }

  bool logged(const std::string& text) {
    const auto lines = live_->log.Items();
    for (std::size_t i = logMark_; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }

  data_store::test::LiveStore* live_ = nullptr;
  std::size_t logMark_ = 0;
  ForecastScriptStandIn script_;
  notifications::test::SMTPStandIn smtp_;
  std::shared_ptr<ForecastDashboards> dashboards_ = std::make_shared<ForecastDashboards>();
};

TEST_F(ForecastJobTest, TheScriptGetsTheSensorItsToolAndThreeUtcTimesADayApart) {
  const std::string tool = data_store::test::NextMac();
  const std::string withTool = addSensor(tool);
  const std::string withoutTool = addSensor(std::string(models::kNoTool));
  // The two clock readings bracket the pass, so the last time argument must lie between them;
  // local time marked as UTC would miss the bracket by the zone's offset.
  const auto before = system_clock::now();
  perform();
  const auto after = system_clock::now();

  for (const auto& [mac, toolArgument] : {std::pair{withTool, tool}, std::pair{withoutTool, std::string(models::kNoTool)}}) {
    auto calls = callsFor(mac);
    ASSERT_EQ(calls.size(), 1u) << mac;
    const auto& args = calls[0];
    ASSERT_EQ(args.size(), 6u) << mac;
    EXPECT_EQ(args[0], "http://victoria.test:8428");
    EXPECT_EQ(args[1], toolArgument);
    std::vector<int64_t> millis;
    // Arguments 3 to 5 are two days ago, yesterday and now.
    for (std::size_t i = 3; i < 6; ++i) {
      EXPECT_EQ(args[i].back(), 'Z') << args[i];
      auto parsed = helpers::TimestampToMillis(args[i]);
      ASSERT_TRUE(parsed.ok()) << args[i];
      millis.push_back(*parsed);
    }
    EXPECT_EQ(millis[1] - millis[0], 86'400'000) << "one day apart";
    EXPECT_EQ(millis[2] - millis[1], 86'400'000) << "one day apart";
    // The argument carries whole milliseconds, so the earlier reading is rounded down as well;
    // otherwise a time taken within the same millisecond could seem too early.
    EXPECT_GE(millis[2], duration_cast<milliseconds>(floor<milliseconds>(before).time_since_epoch()).count());
    EXPECT_LE(millis[2], duration_cast<milliseconds>(after.time_since_epoch()).count()) << "UTC, not local time";
  }
}

TEST_F(ForecastJobTest, AShortfallWithinSevenDaysIsStoredGraphedAndMailed) {
  const auto ann = addUser("ann@example.com");
  addUser("bob@example.com", false);
  struct Case {
    const char* name;
    std::vector<std::pair<system_clock::duration, double>> points;
    bool mailed;
    bool alarm;
  };
  // The sensors warn below 100 and alarm below 80. In the first case 85 is under the warning but
  // not under the alarm, so the mail carries no alarm. In the fourth the first shortfall is
  // already past, and the later 50 does not count. In the last, 100 is not below 100.
  const Case cases[] = {
      {"warning 6 days ahead", {{1h, 150}, {days(6), 99}, {days(9), 85}}, true, false},
      {"warning 6 days, alarm 6.5 days ahead", {{1h, 150}, {days(6), 99}, {days(6) + 12h, 79}}, true, true},
      {"warning 8 days ahead", {{1h, 150}, {days(8), 99}}, false, false},
      {"warning an hour past", {{-1h, 99}, {days(2), 50}}, false, false},
      {"never below the warning", {{1h, 150}, {days(6), 100}}, false, false},
  };
  std::vector<std::string> macs;
  for (const Case& c : cases) {
    macs.push_back(addSensor(data_store::test::NextMac()));
    // The line breaks around the JSON are white space to the parser and must not spoil the run.
    script_.SetAnswer(macs.back(), {.out = "\n" + forecastOutput(c.points) + "\n\n"});
  }
  perform();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& mac = macs[i];
    // The forecast is kept and graphed in the cases without a mail too; the threshold decides on
    // the notice alone.
    auto stored = models::FindSensorForecast(mac);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_TRUE(stored->lastSuccessful) << c.name;
    EXPECT_EQ(stored->ToForecast()->size(), c.points.size()) << c.name;
    EXPECT_EQ(notificationRows(mac),
              c.mailed ? std::vector<std::string>{"forecast sensor " + std::to_string(ann.id)} : std::vector<std::string>{})
        << c.name;
    std::size_t graphs = 0;
    for (const auto& call : dashboards_->Calls()) graphs += call.sensor == mac;
    EXPECT_EQ(graphs, 2u) << c.name << ": bar and psi";
  }
  std::vector<std::string> expected{nameOf(macs[0]), nameOf(macs[1])};
  auto names = mailed();
  // The pass takes the sensors in the live store's order, which need not be the order of the
  // cases.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "one mail per shortfall, to ann alone";
  for (const auto& e : smtp_.Events("rcpt")) EXPECT_EQ(e["to"], "ann@example.com");
  for (const auto& e : smtp_.Events("data")) {
    const std::string content = e["content"];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (content.find("Affected sensor: " + nameOf(macs[i]) + " (") == std::string::npos) continue;
      // The mail carries the alarm threshold just when the forecast drops below it, as with 79
      // against 80 in the second case.
      EXPECT_EQ(content.find("Pressure alarm threshold") != std::string::npos, cases[i].alarm) << cases[i].name;
    }
  }
}

TEST_F(ForecastJobTest, AFailedRunMarksTheStoredForecastAndMailsFromIt) {
  addUser("ann@example.com");
  // 90 in six days is below the warning of 100, so a stored copy of this gives a notice as long as
  // the job still reads it.
  const models::Forecast shortfall{{millisAt(1h), 150}, {millisAt(days(6)), 90}};
  struct Case {
    const char* name;
    Answer answer;
    bool stored;  // a forecast was kept from an earlier pass
    const char* log;
  };
  // Covers the job's three ways to fail, told apart by their log texts: the script's status,
  // output that does not parse, and output that parses to nothing. [1,2] fails because it is an
  // array, "soon" because it is no millisecond text, and {} parses but holds no values.
  const Case cases[] = {
      {"script fails", {.out = "half", .err = "no data\n", .exitStatus = 1}, true, "Could not fetch forecast for sensor: "},
      {"output is no JSON", {.out = "Traceback"}, true, "Could not parse forecast for sensor '"},
      {"member is no forecast", {.out = R"({"forecast":[1,2]})"}, true, "Could not parse forecast for sensor '"},
      {"time is no number", {.out = R"({"forecast":{"soon":1.5}})"}, true, "Could not parse forecast for sensor '"},
      {"too deep", {.out = std::string(100, '[') + std::string(100, ']')}, true, "Could not parse forecast for sensor '"},
      {"no member", {.out = "{}"}, true, "Could not extract any data from forecast for sensor '"},
      {"empty forecast", {.out = R"({"forecast":{}})"}, true, "Could not extract any data from forecast for sensor '"},
      {"never stored", {.exitStatus = 1}, false, "Could not fetch forecast for sensor: "},
  };
  std::vector<std::string> macs;
  for (const Case& c : cases) {
    macs.push_back(addSensor(data_store::test::NextMac()));
    if (c.stored) {
      ASSERT_TRUE(models::SaveForecast(shortfall, macs.back()));
    }
    script_.SetAnswer(macs.back(), c.answer);
  }
  perform();

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& mac = macs[i];
    EXPECT_TRUE(logged(std::string(c.log) + mac)) << c.name;
    auto stored = models::FindSensorForecast(mac);
    EXPECT_EQ(bool(stored), c.stored) << c.name;
    // With nothing stored the job has nothing to mark and nothing to mail from, so this sensor's
    // name is not expected either.
    if (!stored) continue;
    EXPECT_FALSE(stored->lastSuccessful) << c.name;
    EXPECT_EQ(stored->ToForecast(), shortfall) << c.name << ": the values stay";
    expected.push_back(nameOf(mac));
  }
  // The log takes the script's error output, without its line break, and then the status; the
  // "half" it printed does not show.
  EXPECT_TRUE(logged("Could not fetch forecast for sensor: " + macs[0] + " - no data exit status 1"));
  auto names = mailed();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "every stored forecast mails, none without";
  EXPECT_TRUE(dashboards_->Calls().empty()) << "no dashboard from a failed run";
}

TEST_F(ForecastJobTest, AHangingScriptIsKilledAtTheTimeOutAndThePassGoesOn) {
  const std::string hanging = addSensor(data_store::test::NextMac());
  const std::string next = addSensor(data_store::test::NextMac());
  // Prints a complete forecast and then hangs, to show that a run without a proper end counts as
  // failed whatever it printed.
  script_.SetAnswer(hanging, {.out = forecastOutput({{1h, 150}}), .hang = true});
  script_.SetAnswer(next, {.out = forecastOutput({{1h, 150}, {days(1), 140}})});
  // Every run of the pass, the earlier tests' sensors' too, must end within
  // the time-out: so it is the generous one, though the hang waits it out.
  perform();
  EXPECT_TRUE(logged("Could not fetch forecast for sensor: " + hanging + " - "));
  EXPECT_TRUE(logged("timed out after 120000 ms"));
  EXPECT_FALSE(models::FindSensorForecast(hanging)) << "its printed output is not taken";
  auto stored = models::FindSensorForecast(next);
  ASSERT_TRUE(stored) << "the sensor after it still got its forecast";
  EXPECT_EQ(stored->ToForecast()->size(), 2u);
}

TEST_F(ForecastJobTest, StoppingTheJobKillsTheRunningScriptAndEndsThePass) {
  const std::string hanging = addSensor(data_store::test::NextMac());
  script_.SetAnswer(hanging, {.hang = true});
  // Stored as successful; a stop taken for a failed run would turn that mark to false, which the
  // check further down would notice.
  ASSERT_TRUE(models::SaveForecast({{millisAt(days(6)), 1}}, hanging));
  auto job = std::make_shared<ForecastJob>(script_.Settings(minutes(10)));
  // Runs in its own thread, and the future's destructor waits for it to end. The guard is declared
  // after it and so goes first; the other way round, a failed ASSERT would wait on a script that
  // may hang for ten minutes.
  auto pass = std::async(std::launch::async, [job] { job->Perform(); });
  // However the test ends, the pass is called off before its future waits for it.
  const std::shared_ptr<void> callOff(nullptr, [job](void*) { job->Interrupt(); });
  // The pass runs the earlier tests' sensors too, each a niced run, before it
  // may reach this one: minutes on a loaded 2-core machine.
  ASSERT_TRUE(data_store::test::Eventually([&] { return !callsFor(hanging).empty(); }, 600s));
  job->Interrupt();
  // 60 s against a time-out of ten minutes: the pass can end in that time only because the script
  // was killed.
  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready) << "the pass ended long before the time-out";
  EXPECT_TRUE(models::FindSensorForecast(hanging)->lastSuccessful) << "a stopped run is no failed forecast";
  const auto runs = script_.Calls().size();
  // The stop request cannot be taken back, so this pass returns before its first sensor.
  job->Perform();
  EXPECT_EQ(script_.Calls().size(), runs) << "a stopped job runs no script";
}

TEST_F(ForecastJobTest, TheNextMailComesAfterTheMailIntervalReadFromTheDatabase) {
  const auto ann = addUser("ann@example.com");
  const std::string mac = addSensor(data_store::test::NextMac());
  // The answer is made once, with one fixed shortfall three days ahead, so what changes between
  // the passes is the age of the notice and the interval.
  script_.SetAnswer(mac, {.out = forecastOutput({{days(3), 90}})});
  auto mailsFor = [&] {
    auto names = mailed();
    return std::count(names.begin(), names.end(), nameOf(mac));
  };
  perform();
  EXPECT_EQ(mailsFor(), 1);
  // A day has not passed (the default interval).
  models::test::Column(R"(UPDATE "notifications" SET "updated_at" = now() - interval '86000 seconds' RETURNING "id")");
  // 86000 seconds are short of the default day of 86400, so no mail is due. Nothing is recorded
  // either, and the row keeps its age for the next step.
  perform();
  EXPECT_EQ(mailsFor(), 1);
  // A shorter interval takes effect at the next pass.
  ASSERT_TRUE(models::SetSetting(models::kForecastMailInterval, "3600").ok());
  // The row is 86000 seconds old, past the new 3600, so ann is due again.
  perform();
  EXPECT_EQ(mailsFor(), 2);
  EXPECT_EQ(notificationRows(mac), std::vector<std::string>{"forecast sensor " + std::to_string(ann.id)})
      << "one row, updated";
}

TEST_F(ForecastJobTest, WithoutPython3ThePassIsCancelled) {
  const std::string mac = addSensor(data_store::test::NextMac());
  script_.SetAnswer(mac, {.out = forecastOutput({{days(3), 90}})});
  // A directory with links to which and nice alone becomes the PATH, so that the lookup itself
  // works and the missing python3 is what it reports.
  helpers::testing::TempDir bin;
  std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/which"), bin.file("which"));
  std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/nice"), bin.file("nice"));
  // A copy, since setenv may make the pointer from getenv invalid.
  const std::string path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  perform();
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(logged("Cancelling forecast job: no python3 found in environment"));
  // The check comes before the loop over the sensors, so the script is not started for a single
  // one.
  EXPECT_TRUE(script_.Calls().empty());
}

}  // namespace
}  // namespace core::jobs
