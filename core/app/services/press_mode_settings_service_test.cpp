/*
 * Sends show and update requests to the threshold service, compares whole replies, and reads the
 * settings table to see what was kept. An administrator and a plain user are signed in before each
 * test, so the same topics exercise both the permitted and the forbidden path.
 */
#include "core/app/services/press_mode_settings_service.h"

#include <gtest/gtest.h>

#include "core/app/models/settings.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

class PressModeSettingsTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that call, so it has to be
    // checked here before anything builds on it.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui");
    makeSession(makeUser("plain@example.com", "password1", "default"), "plain-ui");
    service_ = PressModeSettingsService(client());
    Start(*service_);
  }

  static Json value(const Json& v) { return {{"status", "ok"}, {"body", {{"value", v}}}}; }
  static Json refused(const std::string& message) {
    return {{"status", "bad_request"}, {"body", {{"errors", {{"value", message}}}}}};
  }

  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(PressModeSettingsTest, ThresholdsAreNonNegativeIntegersInCanonicalForm) {
  for (const char* key : {"alarm_count_threshold", "alarm_time_threshold", "warning_count_threshold",
                          "warning_time_threshold"}) {
    // Nothing has been stored yet, so 0 is the default and not a saved value.
    EXPECT_EQ(ask("admin-ui", std::string("settings/") + key + "/show"), value(0)) << key;
  }
  const Json notInteger = refused("must be an integer number");
  struct Case {
    Json sent;
    Json expected;
    const char* stored;  // nullptr: left as it was
  };
  // Accepted values lose sign and exponent on the way in: 1e6 is stored as "1000000" and "-0" as
  // "0". The twenty nines exceed 18446744073709551615, the largest 64-bit number, and are refused
  // as no integer.
  const Case cases[] = {
      {0, value(0), "0"},
      {30, value(30), "30"},
      {1000000, value(1000000), "1000000"},
      {1e6, value(1000000), "1000000"},
      {"15", value(15), "15"},
      {"+15", value(15), "15"},
      {"-0", value(0), "0"},
      {-1, refused("must be no less than 0"), nullptr},
      {2.5, notInteger, nullptr},
      {"015", notInteger, nullptr},
      {"", notInteger, nullptr},
      {true, notInteger, nullptr},
      {Json::object(), notInteger, nullptr},
      {nullptr, notInteger, nullptr},
      {"99999999999999999999", notInteger, nullptr},
  };
  // Carries the last accepted text from case to case, so the refused ones must leave the "0" of
  // "-0" in place. The first case stores a value, so the empty start is never compared.
  std::string last = "";
  for (const auto& c : cases) {
    EXPECT_EQ(ask("admin-ui", "settings/alarm_time_threshold/update", {{"value", c.sent}}), c.expected)
        << c.sent.dump();
    if (c.stored) last = c.stored;
    EXPECT_EQ(models::GetSettingOrDefault("alarm_time_threshold"), last) << c.sent.dump();
  }
  // A body without the key is refused like an explicit null.
  EXPECT_EQ(ask("admin-ui", "settings/alarm_time_threshold/update", Json::object()), notInteger);
  ASSERT_EQ(ask("admin-ui", "settings/warning_count_threshold/update", {{"value", 7}}), value(7));
  EXPECT_EQ(ask("plain-ui", "settings/warning_count_threshold/show"),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user cannot show press_mode_filters"}}}}));
  EXPECT_EQ(ask("plain-ui", "settings/warning_count_threshold/update", {{"value", 1}})["status"], "forbidden");
  // Still 7, so the forbidden update to 1 changed nothing.
  EXPECT_EQ(ask("admin-ui", "settings/warning_count_threshold/show"), value(7));
  // Writes past the service's checks, which would refuse this text, to show that show falls back
  // to 0 instead of failing.
  models::SetSetting("warning_count_threshold", "many");
  EXPECT_EQ(ask("admin-ui", "settings/warning_count_threshold/show"), value(0));
}

}  // namespace
}  // namespace core::services
