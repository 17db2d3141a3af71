// event_bench: the per-second mail evaluation of a large fleet with a mail
// server configured. Every second it hands each sensor to the evaluation,
// as the sensor broadcaster does, and waits until the evaluations are done.
//
// Usage: event_bench --pg-host H --pg-port P --pg-user U --pg-password W
//          --pg-database D [--sensors N] [--warned K] [--warmup S] [--seconds S]
// N sensors (default 10,000) of which K (default 100) report a pressure
// warning to one user who asked for it (the SMTP stand-in takes the mails,
// then the cool-down holds); the rest are quiet. After `warmup` seconds it
// prints over `seconds`:
//   evaluation sensors=.. warned=.. cpu_ms_per_s=.. pass_p50_ms=.. pass_max_ms=..
//   statements per_s=.. per_sensor_per_min=..
// Statements are the database's committed transactions (each statement of
// `core` is its own), read from pg_stat_database; the first pass reads
// every sensor's options once, which the warm-up leaves out.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/app/jobs/event_notifications.h"
#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/smtp_config.h"
#include "core/app/models/user.h"
#include "core/bench/bench_support.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/log/log.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Idle database sessions report their statistics within 10 s.
constexpr auto kStatisticsDelay = 11s;

struct Args {
  core::config::Database db{};
  int sensors = 10000, warned = 100, warmup = 3, seconds = 30;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--pg-host") a.db.Host = v;
    else if (flag == "--pg-port") a.db.Port = v;
    else if (flag == "--pg-user") a.db.Username = v;
    else if (flag == "--pg-password") a.db.Password = v;
    else if (flag == "--pg-database") a.db.Database = v;
    else if (flag == "--sensors") a.sensors = std::stoi(v);
    else if (flag == "--warned") a.warned = std::stoi(v);
    else if (flag == "--warmup") a.warmup = std::stoi(v);
    else if (flag == "--seconds") a.seconds = std::stoi(v);
    else return false;
  }
  return !a.db.Host.empty() && a.warned <= a.sensors;
}

std::vector<core::models::Sensor> fleet(const Args& a) {
  std::vector<core::models::Sensor> out;
  for (int i = 0; i < a.sensors; ++i) {
    core::models::Sensor s;
    s.macAddress = fmt::format("53:BE:00:{:02X}:{:02X}:{:02X}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    s.serialNumber = static_cast<uint32_t>(i + 1);
    s.gatewayID = "local";
    s.pressure = 100;
    s.temperature = 20;
    s.battery = 3.5;
    s.isPressureWarning = i < a.warned;
    out.push_back(std::move(s));
  }
  return out;
}

int64_t committed() {
  auto rows = core::models::DB().Exec("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
  if (!rows || rows->rows.empty() || !rows->rows[0][0]) return 0;
  return std::stoll(*rows->rows[0][0]);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!core::bench::ArgumentsParsed("event_bench", [&] { return parse(argc, argv, a); })) return 2;
  core::log::SetupLogger("warning");
  if (!core::i18n::SetupI18n(std::string(KYV_REPO_ROOT) + "/config/i18n")) return 1;
  if (!core::models::Connect(a.db)) return 1;
  core::models::test::FakeLiveStore store;  // no configurations, no press modes

  core::notifications::test::SMTPStandIn server;
  if (!server.Start()) return 1;
  core::models::CacheSMTPConfig({.host = "127.0.0.1",
                                 .port = server.Port(),
                                 .username = "mailer",
                                 .password = "mail-pass",
                                 .insecureTLS = true});
  auto user = core::models::NewUser("bench@example.com", "bench-pass-1");
  user.role = "admin";
  user.locale = "en";
  user.notifyPressureWarning = true;
  if (!user.Save()) return 1;

  const auto sensors = fleet(a);
  core::jobs::EventNotificationsJob job;
  std::vector<double> passes;
  double cpuBefore = 0;
  int64_t statementsBefore = 0;
  auto from = Clock::now();
  for (int second = 0; second < a.warmup + a.seconds; ++second) {
    if (second == a.warmup) {
      std::this_thread::sleep_for(kStatisticsDelay);  // the warm-up's statements reach the view
      cpuBefore = core::bench::CpuSeconds();
      statementsBefore = committed();
      from = Clock::now();
    }
    const auto start = Clock::now();
    for (const auto& s : sensors) job.onSensorEvent(s);
    if (!job.WaitIdle(60s)) return 1;
    const auto took = Clock::now() - start;
    if (second >= a.warmup) passes.push_back(std::chrono::duration<double, std::milli>(took).count());
    std::this_thread::sleep_until(start + 1s);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  const double cpu = core::bench::CpuSeconds() - cpuBefore;
  std::this_thread::sleep_for(kStatisticsDelay);
  const double statements = static_cast<double>(committed() - statementsBefore - 1);
  job.Stop();

  std::sort(passes.begin(), passes.end());
  std::cout << fmt::format("evaluation sensors={} warned={} cpu_ms_per_s={:.1f} pass_p50_ms={:.1f} pass_max_ms={:.1f}\n",
                           a.sensors, a.warned, cpu * 1000 / wall, passes[passes.size() / 2], passes.back());
  std::cout << fmt::format("statements per_s={:.1f} per_sensor_per_min={:.4f} mails={}\n", statements / wall,
                           statements / wall * 60 / a.sensors, server.Events("data").size());
  core::models::Close();
  return 0;
}
