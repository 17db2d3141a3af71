/*
 * Tests the import of the configuration and the mode, the getters with defaults, and the logging
 * of import notes. The import tests go through ImportTest::run, which prepares a scratch directory
 * and the environment, calls Import and returns its notes; the test then inspects the notes and
 * the globals Env and Mode. Those globals outlive a test, so a test has to import or assign them
 * before it looks at them. flatten turns a configuration into a map of dotted names, and toYaml
 * turns such a map back into file text.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/testing/scratch.h"
#include "core/lib/log/log.h"

namespace core::config {
namespace {

// Every keyed field under its YAML name, so whole configurations compare at once.
std::map<std::string, std::string> flatten(const Config& c) {
  // The flag is rendered as text so that it fits the same map as the other fields. The part before
  // the dot is the YAML section and the rest is the key, which is how toYaml splits the name
  // again. GrafanaAuth has no key and therefore no entry; a separate test covers it.
  return {
      {"database.adapter", c.Database.Adapter},
      {"database.host", c.Database.Host},
      {"database.port", c.Database.Port},
      {"database.database", c.Database.Database},
      {"database.username", c.Database.Username},
      {"database.password", c.Database.Password},
      {"database.sslmode", c.Database.SSLMode},
      {"database.connect_timeout", c.Database.ConnectTimeout},
      {"database.statement_timeout", c.Database.StatementTimeout},
      {"mqtt.address", c.MQTT.Address},
      {"mqtt.username", c.MQTT.Username},
      {"mqtt.password", c.MQTT.Password},
      {"app.log_level", c.App.LogLevel},
      {"app.operation_mode", c.App.OperationMode},
      {"app.victoria_host", c.App.VictoriaHost},
      {"app.grafana_url", c.App.GrafanaUrl},
      {"app.reset_public_key", c.App.ResetPublicKey},
      {"app.secret_key", c.App.SecretKey},
      {"app.ethercat_username", c.App.FieldbusUsername},
      {"app.ethercat_password", c.App.FieldbusPassword},
      {"app.installation_dir", c.App.InstallationDir},
      {"app.max_request_bytes", c.App.MaxRequestBytes},
      {"app.max_packet_bytes", c.App.MaxPacketBytes},
      {"app.docker_socket", c.App.DockerSocket},
      {"app.grafana_default_password", c.App.GrafanaDefaultPassword},
      {"app.grafana_setup_pause", c.App.GrafanaSetupPause},
      {"app.forecast_timeout", c.App.ForecastTimeout},
      {"cloud.address", c.Cloud.Address},
      {"cloud.app_name", c.Cloud.AppName},
      {"cloud.stress_test", c.Cloud.StressTest ? "true" : "false"},
      {"revisions.kyv", c.Versions.KYV},
      {"revisions.reverse_proxy", c.Versions.WebServer},
      {"revisions.mqtt_broker", c.Versions.MQTTBroker},
      {"revisions.web", c.Versions.WebApp},
      {"revisions.core", c.Versions.Core},
      {"revisions.core_db", c.Versions.Database},
      {"revisions.grafana", c.Versions.Grafana},
      {"revisions.victoriametrics", c.Versions.VictoriaMetrics},
      {"revisions.telegraf", c.Versions.Telegraf},
      {"revisions.bluetooth", c.Versions.Bluetooth},
      {"revisions.fieldbus", c.Versions.Fieldbus},
      {"revisions.ethercat", c.Versions.Ethercat},
      {"revisions.profinet", c.Versions.Profinet},
      {"revisions.opcua", c.Versions.OPCUA},
  };
}

// The environment variable of each key; database.adapter has none.
const std::map<std::string, std::string> kVariables = {
    {"database.host", "db_host"},
    {"database.port", "db_port"},
    {"database.database", "db_database"},
    {"database.username", "db_username"},
    {"database.password", "db_password"},
    {"database.sslmode", "db_sslmode"},
    {"database.connect_timeout", "db_connect_timeout"},
    {"database.statement_timeout", "db_statement_timeout"},
    {"mqtt.address", "mqtt_broker_url"},
    {"mqtt.username", "mqtt_username"},
    {"mqtt.password", "mqtt_password"},
    {"app.log_level", "log_level"},
    {"app.operation_mode", "operation_mode"},
    {"app.victoria_host", "victoria_host"},
    {"app.grafana_url", "grafana_url"},
    {"app.reset_public_key", "reset_public_key"},
    {"app.secret_key", "secret_key"},
    {"app.ethercat_username", "ethercat_username"},
    {"app.ethercat_password", "ethercat_password"},
    {"app.installation_dir", "self_update_env_dir"},
    {"app.max_request_bytes", "max_request_bytes"},
    {"app.max_packet_bytes", "max_packet_bytes"},
    {"app.docker_socket", "docker_socket"},
    {"app.grafana_default_password", "grafana_default_password"},
    {"app.grafana_setup_pause", "grafana_setup_pause"},
    {"app.forecast_timeout", "forecast_timeout"},
    {"cloud.address", "cloud_mqtt_broker_url"},
    {"cloud.app_name", "cloud_app_name"},
    {"cloud.stress_test", "stress_test"},
    {"revisions.kyv", "gateway_version"},
    {"revisions.reverse_proxy", "revision_reverse_proxy"},
    {"revisions.mqtt_broker", "revision_mqtt_broker"},
    {"revisions.web", "revision_web"},
    {"revisions.core", "revision_core"},
    {"revisions.core_db", "revision_core_db"},
    {"revisions.grafana", "revision_grafana"},
    {"revisions.victoriametrics", "revision_victoriametrics"},
    {"revisions.telegraf", "revision_telegraf"},
    {"revisions.bluetooth", "revision_bluetooth"},
    {"revisions.fieldbus", "revision_fieldbus"},
    {"revisions.ethercat", "revision_ethercat"},
    {"revisions.profinet", "revision_profinet"},
    {"revisions.opcua", "revision_opcua"},
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// Several tests call run in a loop on one fixture object, so run has to reset the directory and
// the variables itself and cannot rely on the fixture being built anew.
class ImportTest : public ::testing::Test {
 protected:
  // A fresh root and environment for each run: neither the machine's own
  // settings nor an earlier case may leak in.
  ImportNotes run(const std::optional<std::string>& yaml, const Vars& vars,
                  const std::optional<std::string>& modeFile = std::nullopt) {
    dir.clear();
    for (const auto& [key, variable] : kVariables) env.unset(variable);
    // These names are not in kVariables, so the loop above does not clear them. Some cases set
    // them to show that they have no effect, and a value left behind would reach the next case.
    for (const char* decoy : {"db_adapter", "adapter", "grafana_auth", "GrafanaAuth"}) env.unset(decoy);
    if (yaml) dir.write(kConfigFile, *yaml);
    if (modeFile) dir.write("data/mode.json", *modeFile);
    // Comes after the clearing above, which would otherwise wipe the variables of this case. Pairs
    // are applied in order, so a later pair for the same name replaces an earlier one.
    for (const auto& [name, value] : vars) env.set(name, value);
    // Passing the scratch root keeps the import away from a config or data directory below the
    // working directory.
    return Import(dir.path());
  }

  test::ScratchDir dir;
  test::ScopedEnv env;
};

// The YAML text of a flattened configuration, one section after the other.
std::string toYaml(const std::map<std::string, std::string>& values) {
  // Collects the lines by section first, so that a section heading is written once even though its
  // keys arrive one at a time.
  std::map<std::string, std::string> sections;
  for (const auto& [dotted, value] : values) {
    size_t dot = dotted.find('.');
    // The entry "mqtt.address" with the value "x" becomes the line address: "x", indented below
    // mqtt. The value is put between double quotes without escaping, so it must hold no double
    // quote or backslash.
    sections[dotted.substr(0, dot)] += "  " + dotted.substr(dot + 1) + ": \"" + value + "\"\n";
  }
  std::string yaml;
  for (const auto& [section, body] : sections) yaml += section + ":\n" + body;
  return yaml;
}

// Fills both sources with different values, so that any field taken from the wrong one shows up in
// the comparison of the whole map.
TEST_F(ImportTest, FileGivesEveryKeyAndNoEnvironmentVariableCounts) {
  std::map<std::string, std::string> expected;
  // Only the names of the default configuration are used. The capital F in the value would reveal
  // a file value that had been lower-cased by mistake, cloud.app_name being the one at risk.
  for (const auto& [key, value] : flatten(Config{})) expected[key] = "File " + key;
  // A value such as "File cloud.stress_test" is no truth value, and the reader would then reject
  // the whole file and fall back on the environment.
  expected["cloud.stress_test"] = "true";
  Vars everyVariable;
  for (const auto& [key, variable] : kVariables) everyVariable.emplace_back(variable, "from env");

  ImportNotes notes = run(toYaml(expected), everyVariable);

  EXPECT_EQ(notes.configProblem, "");
  EXPECT_EQ(flatten(Env), expected);
}

// The value of a field is derived from its variable's name, so two swapped variables are noticed.
// The values are already lower-case, and the lower-casing of cloud.app_name leaves them as they
// are.
TEST_F(ImportTest, EnvironmentGivesEveryKeyWithoutFile) {
  Vars vars;
  std::map<std::string, std::string> expected;
  for (const auto& [key, variable] : kVariables) {
    vars.emplace_back(variable, "env-" + variable);
    expected[key] = "env-" + variable;
  }
  // Follows the pair "env-stress_test" that the loop added for the same variable. As run applies
  // the pairs in order, this one counts and the flag becomes true.
  vars.emplace_back("stress_test", "true");
  expected["cloud.stress_test"] = "true";
  // kVariables has no entry for the adapter, since the environment reader sets it to a constant.
  expected["database.adapter"] = "postgres";

  ImportNotes notes = run(std::nullopt, vars);

  EXPECT_EQ(notes.configProblem, "could not find config file");
  EXPECT_EQ(flatten(Env), expected);
}

// Runs Import on one small input after another. A case lists only the fields it cares about; the
// others are not compared.
TEST_F(ImportTest, FileOrEnvironmentEdgeCases) {
  struct Case {
    const char* name;
    std::optional<std::string> yaml;
    Vars vars;
    std::map<std::string, std::string> expect;
    const char* problem;  // start of configProblem; "" when the file is used
  };
  const char* bad = "could not read config file";
  // Most of the rejected files come with a db_host variable, whose value in Env proves the
  // fallback took place. An empty or comment-only file loads as a null node, which is not a
  // mapping, and so is rejected too. For the flag, "maybe" fails the conversion to bool and spoils
  // the whole file, while "yes" converts but is not the word "true", so the file is used and the
  // flag stays false.
  const Case cases[] = {
      {"empty file", "", {{"db_host", "envhost"}}, {{"database.host", "envhost"}, {"database.adapter", "postgres"}}, bad},
      {"comments only", "# nothing yet\n", {{"db_host", "envhost"}}, {{"database.host", "envhost"}}, bad},
      {"not YAML", "database: [host\n", {{"db_host", "envhost"}}, {{"database.host", "envhost"}}, bad},
      {"section not a mapping", "database: 5\n", {{"db_host", "envhost"}}, {{"database.host", "envhost"}}, bad},
      {"value not a scalar", "database:\n  host: [a, b]\n", {{"db_host", "e"}}, {{"database.host", "e"}}, bad},
      {"document not a mapping", "just text\n", {{"db_host", "e"}}, {{"database.host", "e"}}, bad},
      {"stress_test not a truth value", "cloud:\n  stress_test: maybe\n", {}, {{"cloud.stress_test", "false"}}, bad},
      {"unknown keys ignored", "database:\n  host: h\n  colour: blue\nextra: 1\n", {},
       {{"database.host", "h"}}, ""},
      {"file and environment never mixed", "database:\n  host: h\n", {{"db_port", "5432"}, {"db_host", "e"}},
       {{"database.host", "h"}, {"database.port", ""}, {"database.adapter", ""}}, ""},
      {"number read as text", "database:\n  port: 5432\n", {}, {{"database.port", "5432"}}, ""},
      {"empty section", "database:\nmqtt:\n  address: tcp://b:1883\n", {}, {{"mqtt.address", "tcp://b:1883"}}, ""},
      {"first document only", "mqtt:\n  address: first\n---\nmqtt:\n  address: second\n", {},
       {{"mqtt.address", "first"}}, ""},
      {"adapter from environment always postgres", std::nullopt, {{"db_adapter", "mysql"}, {"adapter", "mysql"}},
       {{"database.adapter", "postgres"}}, "could not find"},
      {"app name from environment lower-cased", std::nullopt, {{"cloud_app_name", "KYV-Cloud"}},
       {{"cloud.app_name", "kyv-cloud"}}, "could not find"},
      {"app name from file keeps its case", "cloud:\n  app_name: KYV-Cloud\n", {{"cloud_app_name", "other"}},
       {{"cloud.app_name", "KYV-Cloud"}}, ""},
      {"stress_test TRUE", std::nullopt, {{"stress_test", "TRUE"}}, {{"cloud.stress_test", "false"}}, "could not find"},
      {"stress_test 1", std::nullopt, {{"stress_test", "1"}}, {{"cloud.stress_test", "false"}}, "could not find"},
      {"stress_test true", std::nullopt, {{"stress_test", "true"}}, {{"cloud.stress_test", "true"}}, "could not find"},
      {"stress_test in file", "cloud:\n  stress_test: true\n", {}, {{"cloud.stress_test", "true"}}, ""},
      {"stress_test quoted in file", "cloud:\n  stress_test: \"true\"\n", {}, {{"cloud.stress_test", "true"}}, ""},
      {"stress_test yes in file", "cloud:\n  stress_test: yes\n", {}, {{"cloud.stress_test", "false"}}, ""},
      {"stress_test on in file", "cloud:\n  stress_test: on\n", {}, {{"cloud.stress_test", "false"}}, ""},
      {"stress_test True in file", "cloud:\n  stress_test: True\n", {}, {{"cloud.stress_test", "false"}}, ""},
      {"stress_test TRUE in file", "cloud:\n  stress_test: TRUE\n", {}, {{"cloud.stress_test", "false"}}, ""},
      {"stress_test y in file", "cloud:\n  stress_test: y\n", {}, {{"cloud.stress_test", "false"}}, ""},
      {"stress_test false in file", "cloud:\n  stress_test: false\n", {}, {{"cloud.stress_test", "false"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportNotes notes = run(c.yaml, c.vars);
    EXPECT_TRUE(notes.configProblem.starts_with(c.problem)) << notes.configProblem;
    // Needed beside the check above, because every string starts with the empty text: without it,
    // a case that expects the file to be used would pass even when the import reported a problem.
    EXPECT_EQ(notes.configProblem.empty(), std::string_view(c.problem).empty()) << notes.configProblem;
    std::map<std::string, std::string> got = flatten(Env);
    // Indexing the map with a name flatten does not give yields empty text, so a misspelt name in
    // a case that expects "" would pass unnoticed.
    for (const auto& [key, value] : c.expect) EXPECT_EQ(got[key], value) << key;
  }
}

// Tries both spellings in the file and in the environment, then in the environment alone, since
// the two readers are separate code. The unknown file keys are ignored and do not make the file
// unusable.
TEST_F(ImportTest, GrafanaAuthIsNeverRead) {
  run("app:\n  grafana_auth: a\n  GrafanaAuth: b\n", {{"grafana_auth", "c"}, {"GrafanaAuth", "d"}});
  EXPECT_EQ(Env.App.GrafanaAuth, "");
  run(std::nullopt, {{"grafana_auth", "c"}, {"GrafanaAuth", "d"}});
  EXPECT_EQ(Env.App.GrafanaAuth, "");
}

// Gives no configuration file, so the configured mode arrives through the variable operation_mode.
// The expected flags keep two outcomes apart: a mode file that was ignored, and a usable one whose
// name is unknown.
TEST_F(ImportTest, ModeFromFileElseConfiguration) {
  struct Case {
    const char* configured;
    std::optional<std::string> modeFile;
    const char* mode;
    bool fileIgnored;
    std::optional<std::string> unknown;
  };
  // A file that cannot be loaded, such as "not json", leaves the configured "cloud" in force and
  // is reported as ignored. A file that loads but names "weird" still beats the configuration, and
  // the mode becomes "standalone". With {"psk":"k"} the file loads without a mode, so the noted
  // name is the empty text, whereas an empty configured mode without a file leaves no note.
  const Case cases[] = {
      {"", std::nullopt, "standalone", false, std::nullopt},
      {"standalone", std::nullopt, "standalone", false, std::nullopt},
      {"slim", std::nullopt, "slim", false, std::nullopt},
      {"cloud", std::nullopt, "cloud", false, std::nullopt},
      {"Cloud", std::nullopt, "standalone", false, "Cloud"},
      {"cloud", R"({"mode":"slim"})", "slim", false, std::nullopt},
      {"slim", R"({"mode":"cloud","psk":"k","extra":[1]})", "cloud", false, std::nullopt},
      {"cloud", "not json", "cloud", true, std::nullopt},
      {"cloud", "", "cloud", true, std::nullopt},
      {"slim", R"({"mode":"cloud","locationID":"7"})", "slim", true, std::nullopt},
      {"slim", R"(["cloud"])", "slim", true, std::nullopt},
      {"cloud", R"({"mode":"weird"})", "standalone", false, "weird"},
      {"cloud", R"({"mode":"Slim"})", "standalone", false, "Slim"},
      {"cloud", R"({"psk":"k"})", "standalone", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.modeFile.value_or("(no file)"));
    ImportNotes notes = run(std::nullopt, {{"operation_mode", c.configured}}, c.modeFile);
    EXPECT_EQ(Mode.Name(), c.mode);
    EXPECT_EQ(!notes.modeFileProblem.empty(), c.fileIgnored) << notes.modeFileProblem;
    // Compares optionals, so a noted empty name differs from no note at all.
    EXPECT_EQ(notes.unknownMode, c.unknown);
  }
}

// Names match exactly: another case or a trailing space makes them unknown. An unknown name gives
// no value from Parse, and the default-built mode that stands in for it, as in chooseMode, answers
// as standalone.
TEST(ModeTest, PredicatesAreExact) {
  struct Case { const char* name; bool known; bool standalone, slim, cloud; };
  for (const Case& c : {Case{"standalone", true, true, false, false}, Case{"slim", true, false, true, false},
                        Case{"cloud", true, false, false, true}, Case{"Cloud", false, true, false, false},
                        Case{"", false, true, false, false}, Case{"cloud ", false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    std::optional<mode> parsed = mode::Parse(c.name);
    EXPECT_EQ(parsed.has_value(), c.known);
    mode m = parsed.value_or(mode());
    EXPECT_EQ(m.Standalone(), c.standalone);
    EXPECT_EQ(m.Slim(), c.slim);
    EXPECT_EQ(m.Cloud(), c.cloud);
  }
}

// The stored field stays empty; only the getter supplies the default.
TEST(DatabaseTest, SSLModeDefaultsToDisable) {
  Database d;
  EXPECT_EQ(d.GetSSLMode(), "disable");
  d.SSLMode = "require";
  EXPECT_EQ(d.GetSSLMode(), "require");
}

// Checks the shared number parser directly, then a sample of the getters built on it with their
// own defaults.
TEST(LimitsTest, PositiveWholeNumbersOrTheDefault) {
  struct Case { const char* text; std::size_t value; };
  // The fallback 7 appears in none of the texts, so it can only come from the fallback path. "1e3"
  // parses as 1 and stops at the e, which leaves text over; the 23-digit number exceeds a 64-bit
  // size, whose largest value has 20 digits.
  for (const Case& c : {Case{"", 7}, Case{"12", 12}, Case{"0", 7}, Case{"-3", 7}, Case{"1e3", 7},
                        Case{" 5", 7}, Case{"99999999999999999999999", 7}}) {
    EXPECT_EQ(PositiveOr(c.text, 7), c.value) << c.text;
  }
  Database d;
  EXPECT_EQ(d.GetConnectTimeout(), 10u);
  EXPECT_EQ(d.GetStatementTimeout(), 30u);
  App a;
  a.MaxRequestBytes = "2048";
  EXPECT_EQ(a.GetMaxRequestBytes(), 2048u);
  // Setting the request limit must not touch the packet limit, which stays at its default of 64 <<
  // 10, or 65536.
  EXPECT_EQ(a.GetMaxPacketBytes(), 65536u);
  EXPECT_EQ(a.GetDockerSocket(), "/var/run/docker.sock");
  a.DockerSocket = "/run/user/1000/docker.sock";
  EXPECT_EQ(a.GetDockerSocket(), "/run/user/1000/docker.sock");
  EXPECT_EQ(a.GetGrafanaDefaultPassword(), "admin");
  a.GrafanaDefaultPassword = "factory";
  EXPECT_EQ(a.GetGrafanaDefaultPassword(), "factory");
  // Zero is a valid pause here, unlike in the table above: the getter tests for "0" before it
  // calls PositiveOr, which would turn it into 60. Only that exact text counts as zero.
  for (const Case& c : {Case{"", 60}, Case{"0", 0}, Case{"5", 5}, Case{"-1", 60}, Case{"soon", 60}}) {
    a.GrafanaSetupPause = c.text;
    EXPECT_EQ(a.GetGrafanaSetupPause(), c.value) << c.text;
  }
}

// Fills one note at a time and captures what LogImportNotes writes, so that a single line can be
// tied to a single note.
TEST(ImportNotesTest, LoggedOnceTheLoggerRuns) {
  using Fill = void (*)(ImportNotes&);
  struct Case { Fill fill; const char* line; };
  // The expected text is searched for as a part of the line, so what the logger puts around it
  // does not matter. The first two cases include the level tag, because a missing file and a
  // broken one differ in level. The last case sets no note, and its null line stands for silence.
  const Case cases[] = {
      {[](ImportNotes& n) { n.configProblem = "could not find config file"; },
       "[NOTI]\x1b[0m (LogImportNotes) No config/config.yml"},
      {[](ImportNotes& n) { n.configProblem = "could not read config file: bad"; },
       "[WARN]\x1b[0m (LogImportNotes) could not read config file: bad"},
      {[](ImportNotes& n) { n.modeFileProblem = "not a JSON object"; }, "Ignoring data/mode.json: not a JSON object"},
      {[](ImportNotes& n) { n.unknownMode = "weird"; }, "Unknown operation mode \"weird\": running as \"standalone\""},
      {[](ImportNotes&) {}, nullptr},
  };
  // The message about an unknown mode prints the global Mode, which an earlier test may have left
  // at another value.
  Mode = mode();
  for (const Case& c : cases) {
    ImportNotes notes;
    c.fill(notes);
    std::vector<std::string> lines;
    log::SetupLogger("debug", [&](std::string_view l) { lines.emplace_back(l); });
    LogImportNotes(notes);
    // Replaces the capturing sink before anything is checked. The sink holds a reference to lines,
    // which ends with this round of the loop, and the assertion below can leave the test early.
    log::SetupLogger("", log::Sink{});
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Must be an assertion that ends the test, because the next line reads lines[0], which does
    // not exist when nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace core::config
