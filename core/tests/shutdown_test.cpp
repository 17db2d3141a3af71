// `core` stopping with SIGTERM over the real broker and database: a request
// still running (a settings mail to a mail server that never answers) gets a
// bounded time, and from the signal on no client of core's comes back to
// push the next `core` off the broker, also when the next one is started
// while the last still stops (it waits for the last one's end); the replies
// of requests that finished went out before the connection closed.

#include <atomic>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/smtp_config.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/shipped_core.h"
#include "core/tests/support/silent_mail_server.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The administrator, `core` and a user interface logged in as the
// administrator; the broker is the subclass's.
class CoreStopping : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = models::NewUser("admin@example.com", kPassword);
    admin_.role = "super_admin";
    admin_.locale = "en";
    admin_.pressureUnit = "bar";
    admin_.temperatureUnit = "celsius";
    ASSERT_TRUE(admin_.Save());
  }
  // Both go before the subclass's broker.
  void TearDown() override {
    ui_.reset();
    core_.reset();
    DbTest::TearDown();
  }

  // Starts core_ and logs in through ui_, under the broker account when one is given.
  void startCore(const std::string& address, const std::string& account = {}, const std::string& password = {}) {
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output();
    ui_ = std::make_unique<ApiAsker>(address, "ui", account, password);
    ASSERT_EQ(ui_->AskBody("auth/login", {{"email", admin_.email}, {"password", kPassword}}, 30s)["status"], "ok")
        << core_->Output();
  }

  // A settings mail that `mail` takes and never answers: the request that
  // sends it runs on.
  void leaveMailRunning(const SilentMailServer& mail) {
    ASSERT_TRUE(models::Save(models::SMTPConfig{.host = "127.0.0.1", .port = mail.Port(), .anonymous = true}));
    // A switched-on notification mails the user its settings after the reply.
    const Json profile = {{"notifyPressureAlert", true}, {"locale", "en"}, {"pressureUnit", "bar"},
                          {"temperatureUnit", "celsius"}};
    auto updated = ui_->AskBody("users/update_self", profile, 30s);
    ASSERT_EQ(updated["status"], "ok") << updated.dump() << core_->Output();
    ASSERT_TRUE(Eventually([&] { return mail.Connections() == 1; }, 30s)) << core_->Output();
  }

  static constexpr const char* kPassword = "admin password";
  models::User admin_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> ui_;
};

// On a broker of its own: core answers requests under its fixed client id.
class Shutdown : public CoreStopping {
 protected:
  void SetUp() override {
    CoreStopping::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "standalone"});
    startCore(broker_.Address());
  }

  OwnBroker broker_;
};

TEST_F(Shutdown, ARequestStillRunningIsGivenUpAndNoClientReconnectsAfterTheStop) {
  SilentMailServer mail;
  ASSERT_NO_FATAL_FAILURE(leaveMailRunning(mail));

  core_->Signal(SIGTERM);
  ASSERT_TRUE(core_->WaitForLine("Services stopped.", 0, 30s)) << core_->Output();
  // The next core takes the client id over; the stopping one must not
  // come back and take it again.
  std::atomic<int> lost{0};
  auto next = mqtt_client::Client::Connect(
      {.address = broker_.Address(), .clientId = "core_services"}, [](mqtt_client::Client&) {},
      [&](mqtt_client::Client&, const std::string&) { ++lost; });
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  EXPECT_TRUE(core_->WaitForLine("Gave up 1 request(s) still running", 0, 0s)) << core_->Output();
  EXPECT_EQ(lost.load(), 0) << core_->Output();
  EXPECT_TRUE((*next)->IsConnected());
}

// The installation as it runs core: cloud mode behind the shipped broker.
class Restart : public CoreStopping {
 protected:
  void SetUp() override {
    CoreStopping::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = CoreBehind(broker_, "cloud");
    startCore(broker_.Address(), "ui", broker_.Password("ui"));
  }

  ShippedBroker broker_;
};

TEST_F(Restart, TheStoppingCoreLeavesTheBrokerToTheNextOne) {
  SilentMailServer mail;
  ASSERT_NO_FATAL_FAILURE(leaveMailRunning(mail));

  // What runs core starts the next one while the last is still stopping.
  core_->Signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  auto next = core_->Successor();
  next->Start();
  ASSERT_TRUE(next->WaitForLine("Services started.", 0, 60s)) << next->Output() << core_->Output();
  EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  EXPECT_TRUE(core_->WaitForLine("Gave up 1 request(s) still running after", 0, 0s)) << core_->Output();
  // The next core waited for the stopping one's end: its grace was not cut.
  EXPECT_FALSE(core_->WaitForLine("Lost MQTT connection", 0, 0s)) << core_->Output();
  EXPECT_TRUE(next->WaitForLine("waiting for it to end", 0, 0s)) << next->Output();

  ApiAsker ui(broker_.Address(), "ui", "ui", broker_.Password("ui"));
  auto login = ui.AskBody("auth/login", {{"email", admin_.email}, {"password", kPassword}}, 30s);
  EXPECT_EQ(login["status"], "ok") << login.dump() << next->Output();
  EXPECT_FALSE(next->WaitForLine("Lost MQTT connection", 0, 0s)) << next->Output() << core_->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->WaitForExit(30s), 0) << next->Output();
}

// The lines of `output` that hold `text`.
std::size_t linesWith(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

TEST_F(Shutdown, RepliesOfFinishedRequestsGoOutBeforeTheConnectionCloses) {
  const std::string finished = "Finished request with status 'ok'";
  // The login's line, read from core's output after its reply came, must not
  // count among the requests below.
  ASSERT_TRUE(core_->WaitForLine(finished, 0, 30s)) << core_->Output();
  const std::size_t before = linesWith(core_->Output(), finished);
  const std::string path = "users/" + std::to_string(admin_.id) + "/show";
  // Requests keep coming while the signal arrives.
  std::atomic<bool> stop{false};
  std::vector<int> sent;
  std::thread asking([&] {
    while (!stop) {
      sent.push_back(ui_->Send(path, R"({"body":{}})"));
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(Eventually([&] { return linesWith(core_->Output(), finished) > before + 20; }, 60s));
  core_->Signal(SIGTERM);
  const auto exited = core_->WaitForExit(30s);
  stop = true;
  asking.join();
  EXPECT_EQ(exited, 0) << core_->Output();
  // Each request core logged as finished was answered "ok".
  const std::size_t logged = linesWith(core_->Output(), finished) - before;
  auto answered = [&] {
    std::size_t n = 0;
    for (int i : sent) {
      auto reply = ui_->Reply(i, path, 0s);
      n += reply.is_object() && reply.value("status", "") == "ok";
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return answered() == logged; }, 20s)) << answered() << " of " << logged;
}

}  // namespace
}  // namespace core::test
