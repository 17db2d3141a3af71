/*
 * Holds the table that ties a section and key of the YAML file, an environment variable and a
 * field of Config together. The file reader looks up section and key, the environment reader looks
 * up the variable, and both write through the row's field function, so a new text setting needs a
 * row here and a field in Config but no change to either reader. The stress-test flag is absent
 * because the field function can only yield a std::string.
 */
#include "core/config/config_keys.h"

#include <array>

namespace core::config {
namespace {

using enum FromEnvironment;

// Makes an accessor that returns a reference into the Config it is given, so that a reader can
// assign through it. The lambda captures nothing, which lets it convert to the plain function
// pointer in TextKey. The explicit return type matters: without it the lambda would return a copy
// and no longer convert.
#define KYV_FIELD(path) [](Config& c) -> std::string& { return c.path; }

// The columns are section, key, variable, rule and field. Names need not agree across a row:
// "installation_dir" in the file is "self_update_env_dir" in the environment. The adapter has an
// empty variable, so the environment reader skips it and sets a constant instead. The LowerCase
// rule acts on environment values only; the file reader stores its text unchanged.
const std::array kTextKeys{
    TextKey{"database", "adapter", "", AsIs, KYV_FIELD(Database.Adapter)},
    TextKey{"database", "host", "db_host", AsIs, KYV_FIELD(Database.Host)},
    TextKey{"database", "port", "db_port", AsIs, KYV_FIELD(Database.Port)},
    TextKey{"database", "database", "db_database", AsIs, KYV_FIELD(Database.Database)},
    TextKey{"database", "username", "db_username", AsIs, KYV_FIELD(Database.Username)},
    TextKey{"database", "password", "db_password", AsIs, KYV_FIELD(Database.Password)},
    TextKey{"database", "sslmode", "db_sslmode", AsIs, KYV_FIELD(Database.SSLMode)},
    TextKey{"database", "connect_timeout", "db_connect_timeout", AsIs, KYV_FIELD(Database.ConnectTimeout)},
    TextKey{"database", "statement_timeout", "db_statement_timeout", AsIs, KYV_FIELD(Database.StatementTimeout)},
    TextKey{"mqtt", "address", "mqtt_broker_url", AsIs, KYV_FIELD(MQTT.Address)},
    TextKey{"mqtt", "username", "mqtt_username", AsIs, KYV_FIELD(MQTT.Username)},
    TextKey{"mqtt", "password", "mqtt_password", AsIs, KYV_FIELD(MQTT.Password)},
    TextKey{"app", "log_level", "log_level", AsIs, KYV_FIELD(App.LogLevel)},
    TextKey{"app", "operation_mode", "operation_mode", AsIs, KYV_FIELD(App.OperationMode)},
    TextKey{"app", "victoria_host", "victoria_host", AsIs, KYV_FIELD(App.VictoriaHost)},
    TextKey{"app", "grafana_url", "grafana_url", AsIs, KYV_FIELD(App.GrafanaUrl)},
    TextKey{"app", "reset_public_key", "reset_public_key", AsIs, KYV_FIELD(App.ResetPublicKey)},
    TextKey{"app", "secret_key", "secret_key", AsIs, KYV_FIELD(App.SecretKey)},
    TextKey{"app", "ethercat_username", "ethercat_username", AsIs, KYV_FIELD(App.FieldbusUsername)},
    TextKey{"app", "ethercat_password", "ethercat_password", AsIs, KYV_FIELD(App.FieldbusPassword)},
    TextKey{"app", "installation_dir", "self_update_env_dir", AsIs, KYV_FIELD(App.InstallationDir)},
    TextKey{"app", "max_request_bytes", "max_request_bytes", AsIs, KYV_FIELD(App.MaxRequestBytes)},
    TextKey{"app", "max_packet_bytes", "max_packet_bytes", AsIs, KYV_FIELD(App.MaxPacketBytes)},
    TextKey{"app", "max_queued_request_bytes", "max_queued_request_bytes", AsIs, KYV_FIELD(App.MaxQueuedRequestBytes)},
    TextKey{"app", "docker_socket", "docker_socket", AsIs, KYV_FIELD(App.DockerSocket)},
    TextKey{"app", "grafana_default_password", "grafana_default_password", AsIs, KYV_FIELD(App.GrafanaDefaultPassword)},
    TextKey{"app", "grafana_setup_pause", "grafana_setup_pause", AsIs, KYV_FIELD(App.GrafanaSetupPause)},
    TextKey{"app", "forecast_timeout", "forecast_timeout", AsIs, KYV_FIELD(App.ForecastTimeout)},
    TextKey{"cloud", "address", "cloud_mqtt_broker_url", AsIs, KYV_FIELD(Cloud.Address)},
    TextKey{"cloud", "app_name", "cloud_app_name", LowerCase, KYV_FIELD(Cloud.AppName)},
    TextKey{"revisions", "kyv", "gateway_version", AsIs, KYV_FIELD(Versions.KYV)},
    TextKey{"revisions", "reverse_proxy", "revision_reverse_proxy", AsIs, KYV_FIELD(Versions.WebServer)},
    TextKey{"revisions", "mqtt_broker", "revision_mqtt_broker", AsIs, KYV_FIELD(Versions.MQTTBroker)},
    TextKey{"revisions", "web", "revision_web", AsIs, KYV_FIELD(Versions.WebApp)},
    TextKey{"revisions", "core", "revision_core", AsIs, KYV_FIELD(Versions.Core)},
    TextKey{"revisions", "core_db", "revision_core_db", AsIs, KYV_FIELD(Versions.Database)},
    TextKey{"revisions", "grafana", "revision_grafana", AsIs, KYV_FIELD(Versions.Grafana)},
    TextKey{"revisions", "victoriametrics", "revision_victoriametrics", AsIs, KYV_FIELD(Versions.VictoriaMetrics)},
    TextKey{"revisions", "telegraf", "revision_telegraf", AsIs, KYV_FIELD(Versions.Telegraf)},
    TextKey{"revisions", "bluetooth", "revision_bluetooth", AsIs, KYV_FIELD(Versions.Bluetooth)},
    TextKey{"revisions", "fieldbus", "revision_fieldbus", AsIs, KYV_FIELD(Versions.Fieldbus)},
    TextKey{"revisions", "ethercat", "revision_ethercat", AsIs, KYV_FIELD(Versions.Ethercat)},
    TextKey{"revisions", "profinet", "revision_profinet", AsIs, KYV_FIELD(Versions.Profinet)},
    TextKey{"revisions", "opcua", "revision_opcua", AsIs, KYV_FIELD(Versions.OPCUA)},
};

#undef KYV_FIELD

}  // namespace

// The span refers to the static table and copies nothing, so it stays valid for as long as the
// program's static objects live.
std::span<const TextKey> TextKeys() { return kTextKeys; }

}  // namespace core::config
