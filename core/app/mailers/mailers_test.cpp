// The mailers against the SMTP stand-in: addressing, subjects, missing devices.
#include "core/app/mailers/mailers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app/helpers/cache.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"

namespace core::mailers {
namespace {

using notifications::test::SMTPStandIn;

class MailersTest : public models::test::DbTest {
 protected:
  static void SetUpTestSuite() {
    // Runs once before the first test, since the subjects and bodies compared below come from
    // these catalogues and not from their keys.
    ASSERT_TRUE(i18n::SetupI18n(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n").ok());
  }
};

TEST_F(MailersTest, UserSettingsMailNamesTheStoredGatewayAndGoesToTheUserAlone) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  models::CacheSMTPConfig(
      {.host = "127.0.0.1", .port = server.Port(), .username = "mailer", .password = "mail-pass", .insecureTLS = true});
  ASSERT_TRUE(models::SetSetting(models::kGatewayName, "Halle 3").ok());
  // Fills the key that freeText reads, so the test itself decides that part of the body.
  helpers::Cache(models::kMailFreeText, std::string());
  models::User ann{.email = "ann@example.com", .locale = "en"};

  ASSERT_TRUE(SendUserSettingsMail(ann, {"pressure_warning", "battery_warning"}).ok());
  auto data = server.Events("data");
  // Must be an ASSERT: the lines below index `data[0]`.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["to"], nlohmann::json::array({"ann@example.com"}));
  // Compares the whole message, so header order, CRLF line ends and the order of the two list
  // entries, which follows the argument, all count.
  EXPECT_EQ(data[0]["content"],
            "To: ann@example.com\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
            "Subject: Your notifications have changed\r\n\r\n"
            "Your notification settings for Halle 3 have changed.\r\n\r\nYou will now receive mails about:\r\n"
            "- pressure warnings\r\n- battery warnings\r\n\r\n");

  // These calls return before a mail is built, so the level and the zero time point passed here
  // have no effect.
  EXPECT_EQ(SendPressureMail(ann, std::nullopt, "alarm").message(), "no sensor given");
  EXPECT_EQ(SendSensorBatteryMail(ann, std::nullopt).message(), "no sensor given");
  EXPECT_EQ(SendToolBatteryMail(ann, std::nullopt).message(), "no tool given");
  EXPECT_EQ(SendForecastMail(ann, std::nullopt, {}, std::nullopt).message(), "no sensor given");
  // The count still includes the settings mail from above; 1 means the four calls added none.
  EXPECT_EQ(server.Events("data").size(), 1u) << "nothing sent without a device";
}

}  // namespace
}  // namespace core::mailers
