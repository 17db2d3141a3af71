#include "core/lib/notifications/email.h"

#include <gtest/gtest.h>

#include "core/app/models/db.h"
#include "core/lib/notifications/testing/smtp_stand_in.h"

namespace core::notifications {
namespace {

using test::SMTPStandIn;

Status sendTo(std::vector<std::string> to) { return Email{.To = std::move(to), .Subject = "s", .Content = "c"}.Send(); }

// The server test and deliveries that fail only after the login: none of
// them starts the 60 s rest, which the hold-back test has to itself.
class EmailTest : public ::testing::Test {
 protected:
  // The stand-in's certificate is self-signed.
  static void use(const SMTPStandIn& server,
                  models::SMTPConfig c = {.username = "mailer", .password = "mail-pass", .insecureTLS = true}) {
    // Host and port are overwritten whatever the caller passes, so a test states just the login
    // and TLS settings it is about.
    c.host = "127.0.0.1";
    c.port = server.Port();
    models::CacheSMTPConfig(c);
  }
};

TEST(EmailMessage, HasTheThreeHeadersAndNoLineBreakFromData) {
  Email mail{.To = {"ann@example.com", "bob@example.com"}, .Subject = "Warnung: T-1", .Content = "Zeile 1\r\nZeile 2"};
  EXPECT_EQ(mail.Message(),
            "To: ann@example.com,bob@example.com\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
            "Subject: Warnung: T-1\r\n\r\nZeile 1\r\nZeile 2\r\n");
  // The line break would start a Bcc header of its own; as two blanks it leaves the text inside
  // the subject.
  mail.Subject = "Hi\r\nBcc: eve@example.com";
  EXPECT_NE(mail.Message().find("Subject: Hi  Bcc: eve@example.com\r\n\r\n"), std::string::npos) << mail.Message();
}

// The bounds are tried from outside: 0 and 65536 must be refused. Of the accepted ports 465 alone
// gives smtps, while 25 and 587 give smtp.
TEST(ServerOf, Port587UnlessStoredAnd465SpeaksTLSAtOnce) {
  struct Case {
    std::optional<uint64_t> port;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {std::nullopt, "smtp://mail.example.com:587/localhost"},
      {25, "smtp://mail.example.com:25/localhost"},
      {465, "smtps://mail.example.com:465/localhost"},
      {0, ""},
      {65536, ""},
  };
  for (const auto& c : cases) {
    // 9999 merely labels the row without a port in the trace.
    SCOPED_TRACE(c.port.value_or(9999));
    auto server = ServerOf({.host = "mail.example.com", .port = c.port});
    ASSERT_EQ(server.ok(), !c.url.empty());
    if (server) {
      EXPECT_EQ(SMTPURL(*server), c.url);
    }
  }
  // An IPv6 host needs brackets, or its colons would run into the port. This server does not pass
  // through ServerOf, so 587 is here the default of SMTPServer itself.
  EXPECT_EQ(SMTPURL({.host = "fd00::25"}), "smtp://[fd00::25]:587/localhost");
}

TEST_F(EmailTest, DeliversOneMailOverSTARTTLSWithLogin) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start()) << server.Log();
  use(server);
  // The second line begins with a dot on purpose: it is doubled on the wire and must arrive single
  // again for the content check below to hold.
  Email mail{.To = {"ann@example.com", "bob@example.com"}, .Subject = "Alarm", .Content = "line\r\n.dot line\r\nend"};
  Status sent = mail.Send();
  ASSERT_TRUE(sent.ok()) << sent.message() << server.Log();

  ASSERT_EQ(server.Events("connect").size(), 1u);
  auto ehlo = server.Events("ehlo");
  // No exact count, since a client greets again after STARTTLS.
  ASSERT_FALSE(ehlo.empty());
  EXPECT_EQ(ehlo[0]["name"], "localhost");
  auto auth = server.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["mechanism"], "LOGIN");
  EXPECT_EQ(auth[0]["user"], "mailer");
  EXPECT_EQ(auth[0]["ok"], true);
  EXPECT_EQ(auth[0]["tls"], true);
  auto rcpt = server.Events("rcpt");
  // One header names both recipients, yet each needs a RCPT command of its own, in the order of
  // the list.
  ASSERT_EQ(rcpt.size(), 2u);
  EXPECT_EQ(rcpt[0]["to"], "ann@example.com");
  EXPECT_EQ(rcpt[1]["to"], "bob@example.com");
  auto data = server.Events("data");
  ASSERT_EQ(data.size(), 1u);
  // The login name serves as the sender.
  EXPECT_EQ(data[0]["sender"], "mailer");
  EXPECT_EQ(data[0]["content"], mail.Message());
  EXPECT_EQ(data[0]["tls"], true);
}

TEST_F(EmailTest, NothingToSendOrAnAddressWithALineBreakOpensNoConnection) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  use(server);
  EXPECT_TRUE(sendTo({}).ok());
  // The settings are valid and the server is listening, so the refusal must come from the address
  // check.
  auto st = sendTo({"ann@example.com\r\nRCPT TO:<eve@example.com>"});
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(server.Events("connect").empty());
}

TEST_F(EmailTest, ASelfSignedCertificateIsRefusedUnlessInsecureTLS) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  use(server, {.username = "mailer", .password = "mail-pass", .insecureTLS = false});
  // The server test is used because a delivery that failed on the certificate would start the
  // rest.
  Status refused = TestMailserver();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("certificate"), std::string::npos) << refused.message();
  // The handshake fails before the login, so the password is not sent.
  EXPECT_TRUE(server.Events("auth").empty());
  use(server, {.username = "mailer", .password = "mail-pass", .insecureTLS = true});
  // The second call runs only if the check fails, to show its message; that is why a single login
  // is expected below.
  EXPECT_TRUE(TestMailserver().ok()) << TestMailserver().message();
  EXPECT_EQ(server.Events("auth").size(), 1u);
}

TEST_F(EmailTest, WithoutSTARTTLSNoPasswordGoesOutButAnonymousMailDoes) {
  SMTPStandIn server({.starttls = false});
  ASSERT_TRUE(server.Start());
  // The same login settings as in the other tests; what differs is that the server offers no TLS.
  use(server);
  Status st = TestMailserver();
  EXPECT_EQ(st.message(), "the mail server offers no STARTTLS, and the password goes only over TLS");
  EXPECT_TRUE(server.Events("auth").empty());

  // Without a login there is no password to protect, so the mail may go in clear. The empty user
  // name gives the empty sender "<>".
  use(server, {.anonymous = true});
  ASSERT_TRUE(sendTo({"ann@example.com"}).ok()) << server.Log();
  auto data = server.Events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["tls"], false);
  EXPECT_EQ(data[0]["sender"], "<>");
  EXPECT_TRUE(server.Events("auth").empty());
}

TEST_F(EmailTest, ARefusedRecipientFailsTheMailButNotTheNextOne) {
  SMTPStandIn server({.refuse = {"gone@example.com"}});
  ASSERT_TRUE(server.Start());
  use(server);
  // The refused address comes first, so a client that carried on would show up by an accepted
  // recipient or a delivered mail.
  Status st = sendTo({"gone@example.com", "ann@example.com"});
  ASSERT_FALSE(st.ok());
  // The server's own refusal, and the dialogue ends there without QUIT.
  EXPECT_NE(st.message().find("550 5.1.1 no such mailbox"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("221"), std::string::npos) << st.message();
  EXPECT_TRUE(server.Events("rcpt").empty());  // the first refusal ends it
  EXPECT_TRUE(server.Events("data").empty());
  // The refusal came after the login and so started no rest: the next mail goes out at once.
  EXPECT_TRUE(sendTo({"ann@example.com"}).ok());
  EXPECT_EQ(server.Events("data").size(), 1u);
  EXPECT_EQ(server.Events("quit").size(), 1u);  // the delivered mail's alone
}

// A "." at the start of a line is doubled on the wire whatever line break
// came before it, so no body ends the data early and smuggles a command.
TEST_F(EmailTest, ALineThatBeginsWithADotIsStuffedAfterAnyLineBreak) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  use(server);
  struct Case {
    std::string content;
    // What must be found in the received content: bare "\n" and "\r" arrive as "\r\n", and the dot
    // line arrives with one dot.
    std::string arrives;
  } cases[] = {
      {"one\r\n.\r\ntwo", "one\r\n.\r\ntwo"},
      {"one\n.\ntwo", "one\r\n.\r\ntwo"},
      {"one\n.\r\nMAIL FROM:<eve@example.com>\r\n", "one\r\n.\r\nMAIL FROM:<eve@example.com>\r\n"},
      {"one\r.\rtwo", "one\r\n.\r\ntwo"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    Status st = Email{.To = {"ann@example.com"}, .Subject = "s", .Content = c.content}.Send();
    ASSERT_TRUE(st.ok()) << st.message();
    ++sent;
    auto data = server.Events("data");
    // The events add up over the cases, so the count must grow by exactly one for each mail.
    ASSERT_EQ(data.size(), sent);
    // The third case carries a MAIL FROM line in its body. Had its dot ended the data early, the
    // server would have seen that line as a command and counted one more.
    EXPECT_EQ(server.Events("mail").size(), sent);
    const std::string content = data.back()["content"];
    EXPECT_NE(content.find(c.arrives), std::string::npos) << ::testing::PrintToString(content);
  }
}

TEST_F(EmailTest, TheServerTestReportsAFailedLoginWithoutHoldingMailBack) {
  SMTPStandIn server;
  ASSERT_TRUE(server.Start());
  use(server, {.username = "mailer", .password = "wrong", .insecureTLS = true});
  // The same wrong login in a delivery would start the rest and make the delivery below fail.
  EXPECT_FALSE(TestMailserver().ok());
  use(server);
  EXPECT_TRUE(sendTo({"ann@example.com"}).ok());
}

TEST(MailServerSettings, AnEmptyHostIsNoMailServer) {
  // Default settings have an empty host, which stands for no mail server although reading them
  // succeeds.
  models::CacheSMTPConfig({});
  EXPECT_FALSE(HasSMTPConfig());
  EXPECT_EQ(TestMailserver().message(), models::kRecordNotFound);
  models::CacheSMTPConfig({.host = "mail.example.com"});
  // A host name is enough: the settings are looked at, and no connection is tried.
  EXPECT_TRUE(HasSMTPConfig());
}

}  // namespace
}  // namespace core::notifications
