#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/app/models/db_test_support.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/secrets.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/lib/log/db_wrapper.h"

namespace core::models::test {
namespace {

TEST(SettingsValidationTest, PlainSettings) {
  struct Case {
    std::string key, value;
    Codes expected;
  };
  std::string multiByte;
  for (int i = 0; i < 1024; ++i) multiByte += "\xc3\xa4";  // ä
  for (const auto& c : std::vector<Case>{
           {kMailFreeText, std::string(1024, 'x'), {}},
           {kMailFreeText, std::string(1025, 'x'), {{"value", "validation_length_too_long"}}},
           {kMailFreeText, multiByte, {{"value", "validation_length_too_long"}}},
           {kGatewayName, std::string(5000, 'x'), {}},
       })
    EXPECT_EQ(CodesOf(Validate(Setting{.key = c.key, .value = c.value})), c.expected) << c.key << " " << c.value.size();
  auto tooLong = Validate(Setting{.key = kMailFreeText, .value = std::string(1025, 'x')});
  EXPECT_EQ(std::get<i18n::CodedError>(tooLong.at("value")).params, (i18n::Sub{{"max", "1024"}}));
}

TEST(SettingsValidationTest, UintAndMailIntervalTexts) {
  struct Case {
    const char* value;
    const char* uintCode;      // "" passes
    const char* intervalCode;  // "" passes
  };
  for (const auto& c : {Case{"0", "", "validation_min_greater_equal_than_required"}, Case{"", "", "validation_required"},
                        Case{"-1", "validation_min_greater_equal_than_required", "validation_min_greater_equal_than_required"},
                        Case{"1.5", "validation_is_int", "validation_is_int"}, Case{"007", "validation_is_int", "validation_is_int"},
                        Case{"1e+06", "validation_is_int", "validation_is_int"}, Case{" 5", "validation_is_int", "validation_is_int"},
                        Case{"599", "", "validation_min_greater_equal_than_required"}, Case{"600", "", ""},
                        Case{"31622400", "", ""},
                        Case{"31622401", "", "validation_max_less_equal_than_required"},
                        Case{"9223372036854775807", "", "validation_max_less_equal_than_required"},
                        Case{"99999999999999999999", "", "validation_max_less_equal_than_required"}}) {
    auto expect = [](const char* code) { return *code ? Codes{{"value", code}} : Codes{}; };
    EXPECT_EQ(CodesOf(ValidateUintSetting(c.value)), expect(c.uintCode)) << c.value;
    EXPECT_EQ(CodesOf(ValidateMailInterval(c.value)), expect(c.intervalCode)) << c.value;
  }
}

TEST(SettingsValidationTest, MailServerHost) {
  for (const char* ok : {"", "mail.example.com", "smtp", "10.0.0.1", "::1"})
    EXPECT_TRUE(Validate(SMTPConfig{.host = ok}).empty()) << ok;
  for (const char* bad : {"mail example.com", "-mail", "mail..example"})
    EXPECT_EQ(CodesOf(Validate(SMTPConfig{.host = bad})), (Codes{{"host", "validation_is_host"}})) << bad;
}

TEST(SettingsValidationTest, ForwardingBroker) {
  struct Case {
    const char* name;
    MQTTProxyBroker broker;
    Codes expected;
  };
  MQTTProxyBroker creds{.enabled = true, .host = "remote.example.com", .authType = "credentials"};
  MQTTProxyBroker certs{.enabled = true, .host = "10.1.2.3", .authType = "certificates", .rootCA = "PEM", .cert = ""};
  MQTTProxyBroker badPort = creds;
  badPort.username = "u";
  badPort.port = 0;
  MQTTProxyBroker disabled = creds;
  disabled.enabled = false;
  for (const auto& c : std::vector<Case>{
           {"credentials without user", creds, {{"username", "validation_required"}}},
           {"disabled", disabled, {}},
           {"empty enabled", {.enabled = true}, {{"host", "validation_required"}, {"authType", "validation_required"}}},
           {"unknown auth and bad host",
            {.enabled = true, .host = "a b", .authType = "token"},
            {{"host", "validation_is_host"}, {"authType", "validation_in_invalid"}}},
           {"certificates missing", certs, {{"certificate", "validation_required"}, {"privateKey", "validation_required"}}},
           {"port zero", badPort, {{"port", "validation_min_greater_equal_than_required"}}},
       })
    EXPECT_EQ(CodesOf(Validate(c.broker)), c.expected) << c.name;
}

using SettingsStoreTest = DbTest;

TEST_F(SettingsStoreTest, ReadWriteAndDefaults) {
  EXPECT_EQ(GetSetting(kGatewayName).message(), kRecordNotFound);
  EXPECT_EQ(GetSettingOrDefault(kGatewayName), "KYV Gateway");
  EXPECT_EQ(GetSettingOrDefault(kMailFreeText), "");
  ASSERT_TRUE(SetSetting(kGatewayName, "Press hall 2").ok());
  ASSERT_TRUE(SetSetting(kGatewayName, "Press hall 3").ok());
  EXPECT_EQ(GetSettingOrDefault(kGatewayName), "Press hall 3");
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "settings")"), std::vector<std::string>{"1"});

  // Of two rows of one key the oldest counts, for reading and for writing.
  ASSERT_TRUE(DB().Exec(R"(INSERT INTO "settings" ("key", "value") VALUES ('gateway_name', 'younger'))").ok());
  EXPECT_EQ(GetSettingOrDefault(kGatewayName), "Press hall 3");
  ASSERT_TRUE(SetSetting(kGatewayName, "Press hall 4").ok());
  EXPECT_EQ(Column(R"(SELECT "value" FROM "settings" ORDER BY "id")"), (std::vector<std::string>{"Press hall 4", "younger"}));

  ASSERT_TRUE(DeleteSetting(kGatewayName).ok());
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "settings")"), std::vector<std::string>{"0"});
}

TEST_F(SettingsStoreTest, IntegerSettingsFallBack) {
  struct Case {
    const char* stored;  // nullptr: no row
    int64_t expected;
  };
  for (const auto& c : {Case{nullptr, 86400}, Case{"abc", 86400}, Case{"", 86400}, Case{"600", 600},
                        Case{"-20", -20}, Case{"12x", 86400}}) {
    ASSERT_TRUE(DeleteSetting(kWarningMailInterval).ok());
    if (c.stored) {
      ASSERT_TRUE(SetSetting(kWarningMailInterval, c.stored).ok());
    }
    auto got = GetIntSetting(kWarningMailInterval, kDefaultMailInterval);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, c.expected) << (c.stored ? c.stored : "none");
  }
}

// A missing row is no error: it reads as the fallback. An unreadable table
// is one: the value last read stays in force, logged once, and a key never
// read gives the error.
TEST_F(SettingsStoreTest, AReadErrorKeepsTheValueLastRead) {
  ASSERT_TRUE(SetSetting(kAlarmCountThreshold, "100000").ok());
  ASSERT_TRUE(DeleteSetting(kWarningCountThreshold).ok());
  for (const char* key : {kAlarmCountThreshold, kWarningCountThreshold}) ASSERT_TRUE(GetIntSetting(key, 0).ok());
  ASSERT_TRUE(DB().Exec(R"(ALTER TABLE "settings" RENAME TO "settings_away")").ok());
  TakeLog();
  for (int read = 0; read < 3; ++read) {
    auto alarm = GetIntSetting(kAlarmCountThreshold, 0);
    ASSERT_TRUE(alarm.ok()) << alarm.message();
    EXPECT_EQ(*alarm, 100000);
    auto warning = GetIntSetting(kWarningCountThreshold, 0);
    ASSERT_TRUE(warning.ok()) << warning.message();
    EXPECT_EQ(*warning, 0);
  }
  EXPECT_FALSE(GetIntSetting("a_key_never_read", 0).ok());
  const auto failures = TakeLog();
  EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                          [](const std::string& l) {
                            return l.find("Could not read setting 'alarm_count_threshold'") != std::string::npos;
                          }),
            1);
  EXPECT_FALSE(MailInterval("a_key_never_read").ok());

  ASSERT_TRUE(DB().Exec(R"(ALTER TABLE "settings_away" RENAME TO "settings")").ok());
  ASSERT_TRUE(SetSetting(kAlarmCountThreshold, "7").ok());
  auto again = GetIntSetting(kAlarmCountThreshold, 0);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, 7);
  EXPECT_TRUE(Logged("Setting 'alarm_count_threshold' can be read again."));
}

TEST_F(SettingsStoreTest, MailIntervalsOutOfRangeFallBackToTheDefault) {
  struct Case {
    const char* stored;  // nullptr: no row
    int64_t expected;
    bool warned;
  };
  for (const auto& c : {Case{nullptr, 86400, false}, Case{"600", 600, false}, Case{"31622400", 31622400, false},
                        Case{"599", 86400, true}, Case{"-20", 86400, true}, Case{"31622401", 86400, true},
                        Case{"9223372036854775807", 86400, true}}) {
    SCOPED_TRACE(c.stored ? c.stored : "none");
    ASSERT_TRUE(DeleteSetting(kAlertMailInterval).ok());
    if (c.stored) {
      ASSERT_TRUE(SetSetting(kAlertMailInterval, c.stored).ok());
    }
    TakeLog();
    auto got = MailInterval(kAlertMailInterval);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(Logged("out of range"), c.warned);
  }
}

TEST_F(SettingsStoreTest, ForwardingBrokerRoundTripSealedAndRedacted) {
  UseSecretKey(std::string(32, 'k'));
  EXPECT_EQ(FetchMQTTProxyBroker().status.message(), kRecordNotFound);
  MQTTProxyBroker b{.enabled = true, .host = "remote", .port = 8883, .password = "br0ker-pass",
                    .proxyTopicPrefix = "site1/", .authType = "certificates", .rootCA = "CA", .cert = "CRT",
                    .pKey = "-----BEGIN PRIVATE KEY-----secret"};
  TakeLog();
  ASSERT_TRUE(Save(b).ok());
  auto fetched = FetchMQTTProxyBroker();
  ASSERT_TRUE(fetched.status.ok()) << fetched.status.message();
  EXPECT_EQ(fetched.record, b);
  auto logged = TakeLog();
  ASSERT_FALSE(logged.empty()) << "nothing was logged";
  for (const auto& l : logged) {
    EXPECT_EQ(l.find("br0ker-pass"), std::string::npos) << l;
    EXPECT_NE(l.find(log::kRedactedText), std::string::npos) << l;
  }
  auto stored = Column(R"(SELECT "value" FROM "settings")").at(0);
  EXPECT_EQ(stored.find("br0ker-pass"), std::string::npos);
  EXPECT_EQ(stored.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(stored.find("\"privateKey\":\"enc:v1:"), std::string::npos) << stored;

  ASSERT_TRUE(SetSetting(kMqttProxyBrokerKey, R"({"enabled": true, "host": "h", "port": "x"})").ok());
  fetched = FetchMQTTProxyBroker();
  EXPECT_FALSE(fetched.status.ok());
  EXPECT_TRUE(fetched.record.enabled);  // what was read before the broken member
  EXPECT_EQ(fetched.record.host, "h");
}

TEST_F(SettingsStoreTest, GrafanaPasswordIsSealedAtRestAndPlainValuesStillRead) {
  UseSecretKey(std::string(32, 'k'));
  ASSERT_TRUE(SetSetting(kGrafanaPassword, "graf-pass").ok());
  EXPECT_EQ(GetSetting(kGrafanaPassword).value(), "graf-pass");
  EXPECT_EQ(Column(R"(SELECT "value" FROM "settings")").at(0).rfind("enc:v1:", 0), 0u);

  ASSERT_TRUE(DB().Exec(R"(UPDATE "settings" SET "value" = 'plain-old')").ok());
  EXPECT_EQ(GetSetting(kGrafanaPassword).value(), "plain-old");

  ASSERT_TRUE(SetSetting(kGrafanaPassword, "graf-pass").ok());
  UseSecretKey(std::string(32, 'o'));
  EXPECT_FALSE(GetSetting(kGrafanaPassword).ok());
  UseSecretKey("");
  EXPECT_FALSE(SetSetting(kGrafanaPassword, "x").ok());
}

TEST(SecretKeyTest, ConfiguredKeyElseKeyFileMadeOnce) {
  char dirTemplate[] = "/tmp/kyv-secret-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::filesystem::path file = std::filesystem::path(dirTemplate) / "data" / "secret.key";

  auto configured = LoadSecretKey(std::string(64, 'a'), file);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(*configured, std::string(32, '\xaa'));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(LoadSecretKey("abc", file).ok());
  EXPECT_FALSE(LoadSecretKey(std::string(64, 'g'), file).ok());

  auto made = LoadSecretKey("", file);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(made->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadSecretKey("", file).value(), *made);
  std::filesystem::remove_all(dirTemplate);
}

}  // namespace
}  // namespace core::models::test
