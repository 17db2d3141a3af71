// A test program of its own: the 60 s rest after a failed connection is
// process-wide.

#include <gtest/gtest.h>

#include "core/lib/notifications/email.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"

namespace core::notifications {
namespace {

// The wrong password makes the first delivery fail at the login, which starts the rest; the later
// steps depend on that state.
TEST(EmailHoldBack, AFailedLoginRestsDeliveryButNotTheServerTest) {
  test::SMTPStandIn server;
  ASSERT_TRUE(server.Start()) << server.Log();
  models::SMTPConfig config{.host = "127.0.0.1", .port = server.Port(), .username = "mailer", .password = "wrong",
                            .insecureTLS = true};
  models::CacheSMTPConfig(config);
  const Email mail{.To = {"ann@example.com"}, .Subject = "s", .Content = "c"};
  Status first = mail.Send();
  ASSERT_FALSE(first.ok());
  ASSERT_EQ(server.Events("connect").size(), 1u);

  // With the password now right, a refusal can come only from the rest, and it must quote the
  // first error.
  config.password = "mail-pass";
  models::CacheSMTPConfig(config);
  EXPECT_EQ(mail.Send().message(), "not attempting delivery, recent error: " + first.message());
  EXPECT_EQ(server.Events("connect").size(), 1u);

  EXPECT_TRUE(TestMailserver().ok());
  // Two connections: the failed delivery and the server test. The refused delivery in between
  // added none.
  EXPECT_EQ(server.Events("connect").size(), 2u);
  EXPECT_TRUE(server.Events("data").empty());
}

}  // namespace
}  // namespace core::notifications
