// The `core` program: boots everything that needs no broker, in order, then
// runs the configured operating mode until SIGINT or SIGTERM, or until
// another core has taken the installation's lock.
//
// Exit status: 0 after an orderly shutdown; 2 when start-up cannot go on
// (the reason on standard error); 1 when a fatal log entry ends the process.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/config/config.h"
#include "core/app/data_store/model_interface.h"
#include "core/app/models/connect.h"
#include "core/app/models/press_mode.h"
#include "core/app/models/secrets.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/grafana/setup.h"
#include "core/lib/log/log.h"
#include "core/lib/upgrade_manager/upgrade_manager.h"
#include "core/startup/installation_files.h"
#include "core/startup/presence.h"
#include "core/startup/run_mode.h"
#include "core/startup/termination.h"

namespace {

using core::Status;

// Each boot step runs after the one before has succeeded; a failure ends
// start-up with status 2.
struct BootStep {
  Status (*run)();
};

// What loading the configuration met, logged once the logger is set up.
core::config::ImportNotes importNotes;
// Held until the process ends: no other core of the installation serves meanwhile.
std::unique_ptr<core::models::ServingLock> servingLock;

const BootStep kBootOrder[] = {
    // Configuration and operating mode.
    {[] {
      importNotes = core::config::Import();
      return Status();
    }},
    // Process logger.
    {[] {
      core::log::SetupLogger(core::config::Env.App.LogLevel);
      core::config::LogImportNotes(importNotes);
      return Status();
    }},
    // Message catalogues.
    {[] { return core::i18n::SetupI18n(); }},
    // The folders shared with the installation's other programs, and a
    // certificate renewal the last run left unfinished.
    {[] {
      core::startup::PrepareInstallationFiles();
      return Status();
    }},
    // The general pseudo-random source; keys and tokens never use it.
    {[] {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      return Status();
    }},
    // The data model's device lookups read the live store.
    {[] {
      core::data_store::SetupModelInterface();
      return Status();
    }},
    // The key that seals stored secrets, before anything stores one.
    {[] { return core::models::SetupSecretKey(core::config::Env.App.SecretKey); }},
    // One core serves the installation at a time: one started while the last
    // still stops waits here, before it changes the schema or connects to
    // the broker. Should another take the lock over, this one stops as at
    // SIGTERM: its grace answers the requests under way.
    {[] {
      auto lock = core::models::TakeServingLock(core::config::Env.Database, [](const std::string& why) {
        core::log::Error("{}", why);
        core::startup::RequestTermination();
      });
      if (!lock) return Status(core::Error{lock.message()});
      servingLock = std::move(*lock);
      return Status();
    }},
    // The core before may have lost only the lock's session and still answer
    // its waits on the broker: this one leaves it the broker until it is done.
    {[] {
      const auto& mqtt = core::config::Env.MQTT;
      core::startup::AwaitPredecessorGone({mqtt.Address, mqtt.Username, mqtt.Password},
                                          std::chrono::seconds(core::config::Env.Database.GetConnectTimeout()));
      return Status();
    }},
    // Database connection and schema; closed when main returns.
    {[] { return core::models::Connect(core::config::Env.Database); }},
    // Grafana's administrator password and the statistics dashboard; when
    // Grafana cannot be reached, start-up goes on without it.
    {[] {
      core::grafana::SetUpAtStart(10, std::chrono::seconds(core::config::Env.App.GetGrafanaSetupPause()));
      return Status();
    }},
    // Data migrations of earlier versions.
    {[] {
      core::upgrade_manager::Migrate();
      return Status();
    }},
    // The press-mode thresholds, read once before any press mode: through a
    // database outage the values last read stay in force.
    {[] {
      (void)core::models::LoadPressModeThresholds();
      return Status();
    }},
};

// Closes the database on every way out of main once it was opened, then
// frees the installation for the next core.
struct DatabaseCloser {
  ~DatabaseCloser() {
    core::models::Close();
    servingLock.reset();
  }
};

int fail(const Status& st) {
  std::cerr << st.message() << std::endl;
  return 2;
}

}  // namespace

int main() {
  DatabaseCloser closeDatabase;
  for (const auto& step : kBootOrder) {
    if (auto st = step.run(); !st) return fail(st);
    // The lock lost meanwhile: the next core serves, this one never connects.
    if (core::startup::TerminationRequested()) {
      core::log::Info("Core services terminating.");
      return 0;
    }
  }
  const auto& mqtt = core::config::Env.MQTT;
  if (auto st = core::startup::RunMode(core::config::Mode.Name(), {mqtt.Address, mqtt.Username, mqtt.Password}); !st) {
    return fail(st);
  }
  return 0;
}
