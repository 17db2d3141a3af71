/*
 * Takes the SMTP settings through one sequence: an empty cache, a fetch without a row, a fetch
 * from the cache, a sealed save and a record cached by hand. Each step builds on the state the one
 * before it left, so their order matters.
 */
#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/record.h"
#include "core/app/models/secrets.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/lib/log/db_wrapper.h"

namespace core::models::test {
namespace {

using SMTPConfigTest = DbTest;

// One test: the process cache outlives tests, and its first state matters.
TEST_F(SMTPConfigTest, FetchCachesAndSaveSealsThePassword) {
  EXPECT_FALSE(CachedSMTPConfig().second);
  auto first = FetchSMTPConfig();
  EXPECT_EQ(first.status.message(), kRecordNotFound);
  EXPECT_EQ(first.record, SMTPConfig{});
  // The first fetch cached the empty record, so this one is a hit and reports ok although there is
  // still no row.
  auto second = FetchSMTPConfig();
  EXPECT_TRUE(second.status.ok());
  EXPECT_EQ(second.record, SMTPConfig{});

  UseSecretKey(std::string(32, 'k'));
  SMTPConfig c{.host = "mail.example.com", .port = 465, .username = "mailer", .password = "sm7p-pass",
               .insecureTLS = true};
  // Drops what was logged so far, leaving only the lines of the save for the loop below.
  TakeLog();
  ASSERT_TRUE(Save(c).ok());
  auto logged = TakeLog();
  ASSERT_FALSE(logged.empty()) << "nothing was logged";
  for (const auto& l : logged) {
    EXPECT_EQ(l.find("sm7p-pass"), std::string::npos) << l;
    EXPECT_NE(l.find(log::kRedactedText), std::string::npos) << l;
  }
  // Only the password is sealed; the port stays readable in the JSON.
  auto stored = Column(R"(SELECT "value" FROM "settings" WHERE "key" = 'smtp_config')").at(0);
  EXPECT_EQ(stored.find("sm7p-pass"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("port":465)"), std::string::npos) << stored;

  // Save leaves the cache to the caller.
  EXPECT_EQ(FetchSMTPConfig().record, SMTPConfig{});
  CacheSMTPConfig(c);
  EXPECT_EQ(CachedSMTPConfig(), std::make_pair(c, true));
  EXPECT_EQ(FetchSMTPConfig().record, c);
}

}  // namespace
}  // namespace core::models::test
