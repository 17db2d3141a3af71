#pragma once
// The configuration of `core` and the operating mode it runs in.
//
// Import fills the process-wide Env and Mode once at start, before the logger
// and before any other thread exists; afterwards both are read-only, except
// Env.App.GrafanaAuth, which the Grafana set-up writes from the start-up thread
// before the broker connection opens. Any thread may read them after that.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config/mode.h"

namespace core::config {

// Section `database`; the settings the database connection takes.
// `text` as a positive whole number; `fallback` when it is none.
std::size_t PositiveOr(const std::string& text, std::size_t fallback);

struct Database {
  std::string Adapter;
  std::string Host;
  std::string Port;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string SSLMode;  // libpq sslmode; empty means "disable"
  // Seconds; empty or not a positive whole number means the default.
  std::string ConnectTimeout;    // 10: to open a connection
  std::string StatementTimeout;  // 30: for one statement

  const std::string& GetAdapter() const { return Adapter; }
  const std::string& GetHost() const { return Host; }
  const std::string& GetPort() const { return Port; }
  const std::string& GetDatabase() const { return Database; }
  const std::string& GetUsername() const { return Username; }
  const std::string& GetPassword() const { return Password; }
  std::string GetSSLMode() const { return SSLMode.empty() ? "disable" : SSLMode; }
  std::size_t GetConnectTimeout() const { return PositiveOr(ConnectTimeout, 10); }
  std::size_t GetStatementTimeout() const { return PositiveOr(StatementTimeout, 30); }
};

// Section `mqtt`: the broker `core` connects to.
struct MQTT {
  std::string Address;  // scheme, host and port
  std::string Username;
  std::string Password;
};

// Section `app`.
struct App {
  std::string LogLevel;
  std::string OperationMode;
  std::string VictoriaHost;
  std::string GrafanaUrl;
  // Never read from the file or the environment: the Grafana set-up stores the
  // Base64 basic-authentication credentials here.
  std::string GrafanaAuth;
  std::string ResetPublicKey;  // PEM text; see reset_key.h
  // 64 hex digits: the key that seals stored secrets; empty means data/secret.key.
  std::string SecretKey;
  std::string FieldbusUsername;
  std::string FieldbusPassword;
  std::string InstallationDir;
  // Bytes; empty or not a positive whole number means the default.
  // 8 MiB + 64 KiB: an API request (a picture or firmware image of 6 MiB
  // is 8 MiB as Base64, with room for its envelope).
  std::string MaxRequestBytes;
  std::string MaxPacketBytes;   // 64 KiB: a message of a gateway or coupler
  std::string MaxQueuedRequestBytes;  // 64 MiB: the payloads of all requests taken in and not yet done
  std::string DockerSocket;     // the Docker engine's API; empty means /var/run/docker.sock
  // Grafana's factory-default administrator password, used only until the
  // first start has replaced it; empty means "admin".
  std::string GrafanaDefaultPassword;
  // Seconds between two Grafana set-up attempts at start; empty or not a
  // whole number means 60.
  std::string GrafanaSetupPause;
  // Seconds the forecast script may run for one sensor; empty or not a
  // positive whole number means 600.
  std::string ForecastTimeout;

  std::size_t GetMaxRequestBytes() const { return PositiveOr(MaxRequestBytes, (8 << 20) + (64 << 10)); }
  std::size_t GetMaxPacketBytes() const { return PositiveOr(MaxPacketBytes, 64 << 10); }
  std::size_t GetMaxQueuedRequestBytes() const { return PositiveOr(MaxQueuedRequestBytes, 64 << 20); }
  std::string GetDockerSocket() const { return DockerSocket.empty() ? "/var/run/docker.sock" : DockerSocket; }
  std::string GetGrafanaDefaultPassword() const { return GrafanaDefaultPassword.empty() ? "admin" : GrafanaDefaultPassword; }
  std::size_t GetGrafanaSetupPause() const { return GrafanaSetupPause == "0" ? 0 : PositiveOr(GrafanaSetupPause, 60); }
  std::size_t GetForecastTimeout() const { return PositiveOr(ForecastTimeout, 600); }
};

// Section `cloud`.
struct Cloud {
  std::string Address;
  std::string AppName;
  bool StressTest = false;
};

// Section `revisions`: the revisions of the installation's components.
struct Versions {
  std::string KYV;
  std::string WebServer;
  std::string MQTTBroker;
  std::string WebApp;
  std::string Core;
  std::string Database;
  std::string Grafana;
  std::string VictoriaMetrics;
  std::string Telegraf;
  std::string Bluetooth;
  std::string Fieldbus;
  std::string Ethercat;
  std::string Profinet;
  std::string OPCUA;
};

struct Config {
  config::Database Database;
  config::MQTT MQTT;
  config::App App;
  config::Cloud Cloud;
  config::Versions Versions;
};

inline constexpr const char* kConfigFile = "config/config.yml";

extern Config Env;
extern mode Mode;

// What Import met on its way that start-up logs once the logger is set up.
struct ImportNotes {
  // Why the configuration came from the environment; empty when the file was used.
  std::string configProblem;
  // Why an existing operating-mode file was ignored; empty when it was used or absent.
  std::string modeFileProblem;
  // A mode name, not one of the three, that was normalised to "standalone".
  std::optional<std::string> unknownMode;
};

// Reads "config/config.yml" below `root`, or, when that file cannot be used, the
// environment alone (never a mix), then chooses the mode: that of
// "data/mode.json" below `root` when the file is usable, else
// app.operation_mode. An unknown name runs as "standalone". Fills Env and Mode.
ImportNotes Import(const std::filesystem::path& root = ".");

// Logs what Import noted: the environment fallback (NOTICE when the file is
// missing, WARNING when it is broken), an ignored mode file and an unknown mode
// name (WARNING).
void LogImportNotes(const ImportNotes& notes);

}  // namespace core::config
