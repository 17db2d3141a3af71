// `core` with a mail server that takes connections and never greets: the
// mail tests of many logged-in client ids hold the mail's own threads, not
// the request workers, and another client is answered while they hang.
// On a broker of its own: core answers requests under its fixed client id.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/smtp_config.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/silent_mail_server.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAskers = 34;
constexpr int kTestsPerAsker = 2;
constexpr int kMailTests = kAskers * kTestsPerAsker;
constexpr const char* kMailTestPath = "/req/core/settings/smtp_config/test'";

class SilentMailServerTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = models::NewUser(UniqueName("admin") + "@example.com", "unused password");
    admin_.role = "super_admin";
    ASSERT_TRUE(admin_.Save());
    ASSERT_TRUE(models::Save(models::SMTPConfig{.host = "127.0.0.1", .port = mail_.Port(), .anonymous = true}));
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "standalone"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output();
  }
  void TearDown() override { core_.reset(); }

  bool logIn(const std::string& clientId) { return models::GenerateSession(clientId, admin_, std::nullopt).Save(); }

  // Mail tests core has taken up, by its log.
  int mailTestsBegun() {
    const std::string out = core_->Output();
    int n = 0;
    for (auto at = out.find("Received request on topic '"); at != std::string::npos;
         at = out.find("Received request on topic '", at + 1)) {
      const auto end = out.find('\n', at);
      if (out.substr(at, end - at).find(kMailTestPath) != std::string::npos) ++n;
    }
    return n;
  }

  models::User admin_;
  SilentMailServer mail_;
  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(SilentMailServerTest, AnotherClientIsAnsweredWhileMailTestsHangOnAServerThatNeverGreets) {
  Inbox results;  // before the client, which may still deliver as it ends
  auto askers = ConnectClient(broker_.Address(), UniqueName("mailers"));
  ASSERT_TRUE(askers);
  ASSERT_TRUE(askers->Subscribe("+/+/res/core/settings/smtp_config/test", 0, results.Handler()));
  for (int a = 0; a < kAskers; ++a) {
    const std::string clientId = UniqueName("mailer");
    ASSERT_TRUE(logIn(clientId));
    for (int t = 0; t < kTestsPerAsker; ++t) {
      ASSERT_TRUE(askers->Publish(clientId + "/" + std::to_string(t) + "/req/core/settings/smtp_config/test",
                                  R"({"body":{}})", 0, false));
    }
  }
  // Every test has begun, or as many as there are request workers: then the
  // request below is taken only if the hanging dialogues left them free.
  const int begun = std::min<int>(kMailTests, mqtt_api::kMaxRequestTasks);
  ASSERT_TRUE(Eventually([&] { return mailTestsBegun() >= begun; }, 60s)) << core_->Output();
  ASSERT_TRUE(Eventually([&] { return mail_.Connections() > 0; }, 60s)) << core_->Output();

  ApiAsker other(broker_.Address(), "other");
  ASSERT_TRUE(logIn(other.Id()));
  auto reply = other.Ask("users/show_self", R"({"body":{}})", 30s);
  ASSERT_TRUE(reply.is_object()) << "no reply while the mail tests hang\n" << core_->Output();
  EXPECT_EQ(reply["status"], "ok") << reply.dump();
  // Answered while every dialogue still waits for the greeting: none has
  // given up (after 10 s) and closed its connection.
  EXPECT_EQ(mail_.Dropped(), 0) << "answered only once a mail test ended";
  for (const auto& r : results.Items()) {
    const auto answer = nlohmann::json::parse(r.payload, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.payload;
    EXPECT_EQ(answer["status"], "ok") << r.payload;
    EXPECT_TRUE(answer["body"]["errors"].is_string()) << r.payload;
  }
}

}  // namespace
}  // namespace core::test
