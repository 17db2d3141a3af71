/*
 * Exercises the cloud and gateway settings services through requests, from the topic to the reply,
 * the stored row and the process cache. The fixture starts both services and opens a session for
 * an administrator and for a plain user, and the tests send requests under those client ids. Fake
 * hooks stand in for the mail test and the forwarder, so their calls can be counted and their
 * errors chosen. The process cache outlives a single test, so a test that depends on an entry has
 * to set it first.
 */
#include <any>

#include <gtest/gtest.h>

#include "core/app/helpers/cache.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/secrets.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/app/services/admin_hooks_test_support.h"
#include "core/app/services/auth_test_support.h"
#include "core/app/services/cloud_settings_service.h"
#include "core/app/services/gateway_settings_service.h"

namespace core::services {
namespace {

using test::Json;

using test::kOk;

// Both services are held as members, so they live for the whole test, and `update` and `show` act
// as the administrator unless another client id is given.
class SettingsServicesTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp doesn't stop this function by itself, so it has to
    // return before using what the base would have prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    hooks_.Install();
    // Needed before a password or private key is stored, as the tests read sealed secrets back.
    models::UseSecretKey(std::string(32, 't'));
    // The process cache outlives a test: start from an empty mail server.
    models::CacheSMTPConfig({});
    // Each user gets a session under its own client id, and that id is how a test picks who is
    // asking.
    auto admin = makeUser("root@example.com", "password1", "super_admin");
    makeSession(admin, "admin-ui");
    auto plain = makeUser("plain@example.com", "password1", "default", "de");
    makeSession(plain, "plain-ui");
    cloud_ = CloudSettingsService(client());
    gateway_ = GatewaySettingsService(client());
    Start(*cloud_);
    Start(*gateway_);
  }

  // The key is replaced only after the base has torn down, so it stays the same for as long as the
  // fixture is in use.
  void TearDown() override {
    ApiTest::TearDown();
    models::UseSecretKey("");
  }

  Json update(const std::string& key, const Json& body, const std::string& clientId = "admin-ui") {
    return ask(clientId, "settings/" + key + "/update", body);
  }
  Json show(const std::string& key, const std::string& clientId = "admin-ui") {
    return ask(clientId, "settings/" + key + "/show");
  }
  static Json value(const Json& v) { return {{"status", "ok"}, {"body", {{"value", v}}}}; }
  static Json refusedValue(const std::string& message) {
    return {{"status", "bad_request"}, {"body", {{"errors", {{"value", message}}}}}};
  }
  // Reads the row directly, past services and cache; value() throws when the key has no row, which
  // fails the test.
  std::string stored(const std::string& key) { return models::GetSetting(key).value(); }

  test::FakeAdminHooks hooks_;
  std::shared_ptr<MQTTServiceMethods> cloud_, gateway_;
};

TEST_F(SettingsServicesTest, TextSettingsStoreThePrintedValue) {
  // No row exists yet, so this is the key's default.
  EXPECT_EQ(show("gateway_name"), value("KYV Gateway"));
  // The plain user may read this key, though the update below is refused: rights are checked per
  // key and per action.
  EXPECT_EQ(show("gateway_name", "plain-ui"), value("KYV Gateway"));
  EXPECT_EQ(show("mail_free_text"), value(""));
  // The cases run in order against one key, so each accepted one overwrites the row of the one
  // before.
  struct Case {
    Json sent;
    Json expected;  // the reply
  };
  const Case cases[] = {
      {"Press hall 3", value("Press hall 3")},
      {42, value("42")},
      {2.5, value("2.5")},
      {1000000, value("1e+06")},
      {0.00001, value("1e-05")},
      {true, value("true")},
      {"", value("")},
      {nullptr, refusedValue("cannot be blank")},
      {Json::array({1}), refusedValue("must be a valid value")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update("gateway_name", {{"value", c.sent}}), c.expected) << c.sent.dump();
  }
  EXPECT_EQ(update("gateway_name", Json::object()), refusedValue("cannot be blank"));
  // The last accepted case was the empty text; the null, the list and the empty body after it left
  // the row alone.
  EXPECT_EQ(stored("gateway_name"), "");
  EXPECT_EQ(update("gateway_name", {{"value", "Hall"}}, "plain-ui"),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user cannot update gateway_name"}}}}));
  EXPECT_EQ(show("mail_free_text", "plain-ui")["status"], "forbidden");
  // A client id without a session is "unauthorized", unlike a known user who lacks the right, who
  // gets "forbidden".
  EXPECT_EQ(show("gateway_name", "nobody")["status"], "unauthorized");
}

TEST_F(SettingsServicesTest, TheFreeMailTextHasAtMost1024CharactersAndIsCached) {
  const std::string longest(1024, 'x');
  EXPECT_EQ(update("mail_free_text", {{"value", longest}}), value(longest));
  // One character over the limit, 1025, is refused, and the row and cache checked next still hold
  // the 1024 characters.
  EXPECT_EQ(update("mail_free_text", {{"value", longest + "x"}}), refusedValue("the length must be no more than 1024"));
  EXPECT_EQ(stored("mail_free_text"), longest);
  auto cached = helpers::LoadCached("mail_free_text");
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::any_cast<std::string>(*cached), longest);
}

// Two administrators change one setting at once, round after round: the
// process cache, which the mails go by, always holds what the row holds.
TEST_F(SettingsServicesTest, TheCacheHoldsTheRowWhenTwoAdministratorsChangeASettingAtOnce) {
  makeSession(makeUser("second@example.com", "password1", "super_admin"), "second-ui");
  // Sends both updates together and requires both to succeed; which of them is stored last is left
  // open. The checks afterwards therefore compare cache with row and don't expect a particular
  // winner.
  auto race = [&](const std::string& key, const Json& first, const Json& second) {
    auto replies = askAll({{"admin-ui", "settings/" + key + "/update", first},
                           {"second-ui", "settings/" + key + "/update", second}});
    // A failed ASSERT leaves only this lambda, not the test, but it keeps the lines below from
    // indexing missing replies.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["status"], "ok") << replies[0].dump();
    EXPECT_EQ(replies[1]["status"], "ok") << replies[1].dump();
  };
  // A missing entry becomes an empty any, so the casts below give a null pointer instead of
  // throwing.
  auto cached = [](const std::string& key) { return helpers::LoadCached(key).value_or(std::any()); };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The round number goes into each value, so a leftover from an earlier round can't pass for a
    // current one.
    const std::string n = std::to_string(round);
    race("smtp_config", {{"host", "mail-a" + n}}, {{"host", "mail-b" + n}});
    EXPECT_EQ(show("smtp_config")["body"]["config"]["host"], Json::parse(stored("smtp_config"))["host"]);
    // The two ranges, 600 to 619 and 1200 to 1219, don't overlap and stay at or above the minimum
    // of 600, so both updates are valid and differ.
    race("warning_mail_interval", {{"value", 600 + round}}, {{"value", 1200 + round}});
    const std::any interval = cached("warning_mail_interval");
    // The pointer form of any_cast gives null when the entry has another type, so this also pins
    // the cached type to int64_t.
    const auto* seconds = std::any_cast<int64_t>(&interval);
    ASSERT_NE(seconds, nullptr);
    EXPECT_EQ(std::to_string(*seconds), stored("warning_mail_interval"));
    race("mail_free_text", {{"value", "text a" + n}}, {{"value", "text b" + n}});
    const std::any freeText = cached("mail_free_text");
    const auto* text = std::any_cast<std::string>(&freeText);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, stored("mail_free_text"));
  }
}

TEST_F(SettingsServicesTest, MailIntervalsAreWholeSecondsOfAtLeast600) {
  // Without a row each interval shows the default, 86400 seconds or one day.
  for (const char* key : {"warning_mail_interval", "alert_mail_interval", "forecast_mail_interval"}) {
    EXPECT_EQ(show(key), value(86400)) << key;
  }
  const Json belowMinimum = refusedValue("must be no less than 600 seconds (10 minutes)");
  const Json notInteger = refusedValue("must be an integer number");
  struct Case {
    Json sent;
    Json expected;
  };
  // A whole number written as 3600.0 is accepted, but the text "600" is not. Null counts as no
  // integer here, not as blank, and 1e30 is whole but beyond 64 bits, so it gets the same message.
  const Case cases[] = {
      {600, value(600)},         {3600.0, value(3600)},    {599, belowMinimum}, {-1, belowMinimum},
      {600.5, notInteger},       {"600", notInteger},      {nullptr, notInteger}, {1e30, notInteger},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update("alert_mail_interval", {{"value", c.sent}}), c.expected) << c.sent.dump();
  }
  // 3600 was the last accepted case; the six refused ones after it changed neither the row nor the
  // cache.
  EXPECT_EQ(show("alert_mail_interval"), value(3600));
  EXPECT_EQ(stored("alert_mail_interval"), "3600");
  EXPECT_EQ(std::any_cast<int64_t>(*helpers::LoadCached("alert_mail_interval")), 3600);
  // The value is invalid too, yet the answer is "forbidden": the right is checked before the
  // value.
  EXPECT_EQ(update("warning_mail_interval", {{"value", 599}}, "plain-ui")["status"], "forbidden");
  EXPECT_EQ(ask("admin-ui", "settings/warning_mail_interval/update", {{"value", 599}}),
            refusedValue("must be no less than 600 seconds (10 minutes)"));
  // Writes the row past the service, which would refuse such a text, to see how an unreadable
  // integer is shown.
  models::SetSetting("forecast_mail_interval", "soon");
  EXPECT_EQ(show("forecast_mail_interval"), value(0));
}

TEST_F(SettingsServicesTest, TheMailServerKeepsItsPasswordAndIsCached) {
  const Json empty = {{"host", ""},         {"port", nullptr},     {"username", nullptr},
                      {"password", nullptr}, {"anonymous", false}, {"insecureTLS", false}};
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/show"), (Json{{"status", "ok"}, {"body", {{"config", empty}}}}));
  // With no host configured the test request answers ok without running the hook, as the count of
  // 0 shows.
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/test"), kOk);
  EXPECT_EQ(hooks_.MailTests(), 0);

  // Empties the log collected so far, so the search below sees only lines from the update onwards.
  TakeLog();
  Json body = {{"host", "Mail.Example.COM"}, {"port", 2525}, {"username", "kyv"}, {"password", "s3cret-pass"}};
  auto reply = ask("admin-ui", "settings/smtp_config/update", body);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& config = reply["body"]["config"];
  EXPECT_EQ(config["host"], "mail.example.com");
  EXPECT_EQ(config["port"], 2525);
  // The password goes in but doesn't come back: a reply shows null even when one is stored.
  EXPECT_TRUE(config["password"].is_null());
  // Sealed at rest and never in the statement log.
  EXPECT_EQ(stored("smtp_config").find("s3cret-pass"), std::string::npos);
  bool redacted = false;
  for (const auto& line : TakeLog()) {
    EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    // The redacted line must not name the setting either, so a line with both the key and the
    // marker doesn't count.
    redacted = redacted || (line.find("smtp_config") == std::string::npos &&
                            line.find("<Sensitive data redacted>") != std::string::npos);
  }
  EXPECT_TRUE(redacted);
  // The cached copy holds the password in plain form, ready for use, while the row holds it
  // sealed.
  auto cached = models::CachedSMTPConfig();
  ASSERT_TRUE(cached.second);
  EXPECT_EQ(cached.first.password, "s3cret-pass");
  EXPECT_EQ(cached.first.host, "mail.example.com");

  // The body of a show, sent back, keeps the password; an empty user name is none.
  auto shown = ask("admin-ui", "settings/smtp_config/show")["body"]["config"];
  // The shown password is null, which means "keep the stored one"; the user name differs, as an
  // empty text clears it.
  shown["username"] = "";
  ASSERT_EQ(ask("admin-ui", "settings/smtp_config/update", shown)["status"], "ok");
  helpers::Cache("smtp_config", std::any());  // read the table, not the cache
  auto fetched = models::FetchSMTPConfig();
  ASSERT_TRUE(fetched.status.ok()) << fetched.status.message();
  EXPECT_EQ(fetched.record.password, "s3cret-pass");
  EXPECT_FALSE(fetched.record.username);

  // A password that is sent replaces the stored one, in the cache as well.
  body["password"] = "n3w-pass";
  ASSERT_EQ(ask("admin-ui", "settings/smtp_config/update", body)["status"], "ok");
  EXPECT_EQ(models::CachedSMTPConfig().first.password, "n3w-pass");

  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/update", {{"host", "bad host!"}}),
            (Json{{"status", "bad_request"},
                  {"body", {{"errors", {{"host", "must be a valid IP address or host name"}}}}}}));
  // A wrong JSON type fails while the body is read, so `errors` is one text and not a map by
  // field.
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/update", {{"port", "25"}}),
            (Json{{"status", "bad_request"}, {"body", {{"errors", "'port' is string, not an unsigned integer"}}}}));
  // Neither refused body reached the cache.
  EXPECT_EQ(models::CachedSMTPConfig().first.host, "mail.example.com");
  EXPECT_EQ(ask("plain-ui", "settings/smtp_config/show")["status"], "forbidden");
}

TEST_F(SettingsServicesTest, TheMailServerTestRepliesOkWithTheError) {
  // A host is needed first, since without one the hook isn't run.
  ASSERT_EQ(ask("admin-ui", "settings/smtp_config/update", {{"host", "mail.example.com"}})["status"], "ok");
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/test"), kOk);
  hooks_.SetTestResult(Error{"dial tcp: connection refused"});
  // The status stays "ok" because the request itself succeeded; the failed connection is the
  // result it reports.
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/test"),
            (Json{{"status", "ok"}, {"body", {{"errors", "dial tcp: connection refused"}}}}));
  // Both the successful and the failing test ran the hook; the plain user's request comes after
  // this count.
  EXPECT_EQ(hooks_.MailTests(), 2);
  EXPECT_EQ(ask("plain-ui", "settings/smtp_config/test")["status"], "forbidden");
}

TEST_F(SettingsServicesTest, TheForwardingBrokerKeepsItsSecretsAndRestartsTheForwarder) {
  auto shown = ask("admin-ui", "settings/mqtt_proxy_broker/show")["body"]["broker"];
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_TRUE(shown["password"].is_null());
  EXPECT_TRUE(shown["privateKey"].is_null());

  // Disabled: stored without validation.
  ASSERT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/update", {{"enabled", false}, {"authType", "none"}})["status"],
            "ok");
  // Waiting first allows for a restart that comes later than the reply; the exact count then shows
  // there was only one.
  EXPECT_TRUE(hooks_.WaitForRestarts(1));
  EXPECT_EQ(hooks_.Restarts(), 1);

  Json body = {{"enabled", true},       {"host", "Remote.Example.com"}, {"port", 8883},
               {"authType", "certificates"}, {"certificate", "CERT"},   {"privateKey", "KEY-PEM"},
               {"password", "broker-pw"}};
  // Once enabled, the broker is validated: "certificates" needs a root CA, the one thing this body
  // lacks.
  EXPECT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/update", body),
            (Json{{"status", "bad_request"}, {"body", {{"errors", {{"rootCA", "cannot be blank"}}}}}}));
  // A refused update restarts nothing, so the count is still 1.
  EXPECT_EQ(hooks_.Restarts(), 1);
  body["rootCA"] = "CA";
  auto reply = ask("admin-ui", "settings/mqtt_proxy_broker/update", body);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  EXPECT_EQ(reply["body"]["broker"]["host"], "remote.example.com");
  EXPECT_TRUE(reply["body"]["broker"]["privateKey"].is_null());
  EXPECT_TRUE(reply["body"]["broker"]["password"].is_null());
  EXPECT_EQ(reply["body"]["broker"]["certificate"], "CERT");
  EXPECT_TRUE(hooks_.WaitForRestarts(2));
  EXPECT_EQ(hooks_.Restarts(), 2);
  EXPECT_EQ(stored("mqtt_proxy_broker").find("KEY-PEM"), std::string::npos);

  // An empty private key keeps the stored one, which satisfies "certificates".
  body["privateKey"] = "";
  // Covers the other way to keep a secret: the password key is absent, while the private key is
  // sent empty.
  body.erase("password");
  ASSERT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/update", body)["status"], "ok");
  // Reads the record back with its secrets opened, since the replies show them as null.
  auto fetched = models::FetchMQTTProxyBroker();
  ASSERT_TRUE(fetched.status.ok()) << fetched.status.message();
  EXPECT_EQ(fetched.record.pKey, "KEY-PEM");
  EXPECT_EQ(fetched.record.password, "broker-pw");
  EXPECT_TRUE(hooks_.WaitForRestarts(3));
  EXPECT_EQ(hooks_.Restarts(), 3);
  EXPECT_EQ(ask("plain-ui", "settings/mqtt_proxy_broker/update", body)["status"], "forbidden");
}

TEST_F(SettingsServicesTest, AnUnreadableRecordShowsAsTheEmptyOne) {
  // The text is valid JSON, but `host` has the wrong type. The record is dropped as a whole, so
  // `enabled` shows false although the row says true.
  ASSERT_TRUE(models::SetSetting("mqtt_proxy_broker", R"({"enabled": true, "host": 5})"));
  auto shown = ask("admin-ui", "settings/mqtt_proxy_broker/show")["body"]["broker"];
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_EQ(shown["host"], "");
}

TEST_F(SettingsServicesTest, TheForwarderTestShowsItsConnectionError) {
  // No connection error is set on the fake yet, so the reply carries no `errors`.
  EXPECT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/test"), kOk);
  hooks_.SetForwarderError("InProgress");
  EXPECT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/test"),
            (Json{{"status", "ok"}, {"body", {{"errors", "InProgress"}}}}));
}

TEST_F(SettingsServicesTest, WithoutHooksTheTestsSayTheyAreNotAvailable) {
  // Replaces the fakes installed in SetUp with an empty set of hooks.
  InstallAdminHooks({});
  // Stores a host so that the mail test gets as far as the missing hook; with no host it would
  // answer ok.
  ASSERT_EQ(ask("admin-ui", "settings/smtp_config/update", {{"host", "mail.example.com"}})["status"], "ok");
  EXPECT_EQ(ask("admin-ui", "settings/smtp_config/test")["body"]["errors"], "the mail server test is not available");
  EXPECT_EQ(ask("admin-ui", "settings/mqtt_proxy_broker/test")["body"]["errors"], "the forwarder is not available");
}

}  // namespace
}  // namespace core::services
