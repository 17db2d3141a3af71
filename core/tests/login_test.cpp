// Logins to the `core` binary over the real broker and database as an
// attacker tries them: a flood of bogus logins over many fresh client ids,
// guesses at one account, overlong passwords, the database gone, and
// settings out of range. The owner still gets in, and replies keep the
// server's details to the log.
// On a broker of its own: another `core` on the shared one would take over
// the client id "core_services".

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kOwner = "owner@example.com";
const std::string kPassword = "the owner's password";

class Logins : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    models::test::StoreSuperAdmin(kOwner, kPassword);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "standalone"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
  }
  void TearDown() override {
    if (core_) {
      core_->Signal(SIGTERM);
      EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
    }
    DbTest::TearDown();
  }

  // A login from a fresh client, as a user interface makes it.
  Json login(const std::string& email, const std::string& password, std::chrono::seconds limit = 30s) {
    ApiAsker ui(broker_.Address(), "ui");
    return ui.AskBody("auth/login", {{"email", email}, {"password", password}}, limit);
  }

  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(Logins, ARealLoginGetsInDuringAFloodOverManyFreshClientIds) {
  // Fresh clients keep coming while the owner logs in, each with one bogus
  // login for an unknown e-mail: neither back-off sees a repeat.
  constexpr std::size_t kMostFlooders = 600;
  std::atomic<bool> flooding{true};
  std::vector<std::pair<std::unique_ptr<ApiAsker>, int>> sent;
  std::thread flood([&] {
    while (flooding && sent.size() < kMostFlooders) {
      auto f = std::make_unique<ApiAsker>(broker_.Address(), "flood");
      const Json body = {{"body", {{"email", UniqueName("nobody") + "@example.com"}, {"password", "guess"}}}};
      const int n = f->Send("auth/login", body.dump());
      sent.emplace_back(std::move(f), n);
    }
  });
  std::this_thread::sleep_for(1s);  // the flood under way, not a synchronisation
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto reply = login(kOwner, kPassword);
    EXPECT_TRUE(reply.is_object() && reply["status"] == "ok") << reply.dump();
  }
  flooding = false;
  flood.join();
  // The flood is answered too, each as unauthorized or busy.
  for (auto& [asker, n] : sent) {
    auto reply = asker->Reply(n, "auth/login", 120s);
    ASSERT_TRUE(reply.is_object()) << n;
    EXPECT_TRUE(reply["status"] == "unauthorized" || reply["status"] == "busy") << reply.dump();
  }
}

// A bcrypt hash of `password` at `cost`, as the database keeps one.
std::string slowHash(const std::string& password, unsigned long cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  const char salt[16] = "0123456789abcde";
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, salt, sizeof salt, setting, sizeof setting), nullptr);
  const char* out = crypt_r(password.c_str(), setting, &data);
  return out ? out : "";
}

TEST_F(Logins, UnknownEmailsWaitingOutTheirTimeHoldNoWorker) {
  // Slow checks make an unknown e-mail's answer late too: a few seconds.
  ASSERT_TRUE(models::DB().Exec(R"(UPDATE "users" SET "hashed_password" = $1 WHERE "email" = $2)",
                                {slowHash(kPassword, 15), kOwner}));
  ASSERT_EQ(login(kOwner, kPassword)["status"], "ok");
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, Json>> replies;  // in arrival order
  auto flood = ConnectClient(broker_.Address(), UniqueName("flood"));
  ASSERT_TRUE(flood);
  ASSERT_TRUE(flood->SubscribeDirect("+/+/res/core/auth/#", 0, [&](mqtt_client::Client&, mqtt_client::Delivery&& d) {
    std::lock_guard lock(mu);
    replies.emplace_back(d.topic, Json::parse(d.payload, nullptr, false));
    arrived.notify_all();
  }));
  // More of them waiting at once than requests may suspend for, over many
  // client ids (the test broker lets one client publish under any).
  constexpr int kFlooders = 150, kEach = 8;
  const std::string prefix = UniqueName("nobody");
  for (int n = 0; n < kEach; ++n) {
    for (int k = 0; k < kFlooders; ++k) {
      const Json body = {{"body", {{"email", UniqueName("nobody") + "@example.com"}, {"password", "guess"}}}};
      ASSERT_TRUE(flood->Publish(fmt::format("{}-{}/{}/req/core/auth/login", prefix, k, n), body.dump(), 0, false));
    }
  }
  std::this_thread::sleep_for(1s);  // taken in meanwhile, well before their answers are due
  ApiAsker cheap(broker_.Address(), "cheap");
  ASSERT_EQ(cheap.AskBody("auth/relogin", {{"token", "nobody's"}}, 60s)["status"], "unauthorized");
  auto isFlood = [&](const std::pair<std::string, Json>& r) { return r.first.rfind(prefix, 0) == 0; };
  std::unique_lock lock(mu);
  ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return std::ranges::any_of(replies, isFlood); }));
  auto first = std::ranges::find_if(replies, isFlood);
  auto mine = std::ranges::find_if(replies, [&](const auto& r) { return r.first.rfind(cheap.Id(), 0) == 0; });
  EXPECT_LT(mine, first) << "another client's request waited for the unknown e-mails' answers";
  for (auto r = first; r != replies.end(); ++r) {
    if (isFlood(*r)) {
      EXPECT_EQ(r->second["status"], "unauthorized") << r->second.dump();
    }
  }
}

TEST_F(Logins, GuessesAtAnAccountSlowItDownButTheOwnerGetsIn) {
  // Concurrent wrong passwords from as many fresh clients.
  std::vector<std::unique_ptr<ApiAsker>> guessers;
  std::vector<int> sent;
  for (int i = 0; i < 17; ++i) guessers.push_back(std::make_unique<ApiAsker>(broker_.Address(), "guess"));
  for (auto& g : guessers) {
    sent.push_back(g->Send("auth/login", Json{{"body", {{"email", kOwner}, {"password", "wrong"}}}}.dump()));
  }
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    auto reply = guessers[i]->Reply(sent[i], "auth/login", 120s);
    ASSERT_TRUE(reply.is_object()) << core_->Output();
    // Refused as wrong, or while the account backs off as busy: never "ok".
    EXPECT_TRUE(reply["status"] == "unauthorized" || reply["status"] == "busy") << reply.dump();
  }
  EXPECT_TRUE(core_->WaitForLine("failed logins for " + kOwner + ": its password checks are spaced out"))
      << core_->Output();
  // Right away, the right password gets in: the account only slowed down.
  auto reply = login(kOwner, kPassword);
  ASSERT_TRUE(reply.is_object()) << core_->Output();
  EXPECT_EQ(reply["status"], "ok") << reply.dump();
  // And a wrong one is still called wrong, never "ok".
  EXPECT_EQ(login(kOwner, "wrong again")["status"], "unauthorized");
}

TEST_F(Logins, PasswordsCountEveryByte) {
  const std::string seventyTwo(72, 'p');
  auto user = models::NewUser("long@example.com", seventyTwo);
  user.role = "default";
  user.locale = "en";
  user.pressureUnit = "bar";
  user.temperatureUnit = "celsius";
  ASSERT_TRUE(user.Save());
  struct Case {
    const char* name;
    std::string password;
    const char* status;
  };
  const Case cases[] = {
      {"the 72 bytes", seventyTwo, "ok"},
      {"the 72 bytes and one more", seventyTwo + "x", "unauthorized"},
      {"the 72 bytes and many more", seventyTwo + std::string(200, 'q'), "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login("long@example.com", c.password)["status"], c.status);
  }
}

TEST_F(Logins, ErrorRepliesKeepTheServersDetailsToTheLog) {
  // The users' table gone: the database answers every look-up with an error.
  ASSERT_TRUE(models::DB().Exec(R"(ALTER TABLE "users" RENAME TO "users_away")", {}));
  auto reply = login(kOwner, kPassword);
  ASSERT_TRUE(reply.is_object()) << core_->Output();
  EXPECT_EQ(reply["status"], "server_error");
  EXPECT_EQ(reply["body"]["errors"], "Could not look up the user") << reply.dump();
  EXPECT_TRUE(core_->WaitForLine("Could not look up the user: ")) << core_->Output();
  ASSERT_TRUE(models::DB().Exec(R"(ALTER TABLE "users_away" RENAME TO "users")", {}));
}

TEST_F(Logins, MailIntervalsAreRangeChecked) {
  ApiAsker admin(broker_.Address(), "admin");
  ASSERT_EQ(admin.AskBody("auth/login", {{"email", kOwner}, {"password", kPassword}}, 30s)["status"], "ok");
  const std::string update = "settings/alert_mail_interval/update";
  const std::string show = "settings/alert_mail_interval/show";
  struct Case {
    const char* name;
    Json value;
    bool stored;
  };
  const Case cases[] = {
      {"the largest 64-bit number", Json(9223372036854775807LL), false},
      {"more than a year", Json(400LL * 86400), false},
      {"below ten minutes", Json(599), false},
      {"an hour", Json(3600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = admin.AskBody(show, Json::object());
    auto reply = admin.AskBody(update, {{"value", c.value}});
    ASSERT_TRUE(reply.is_object()) << core_->Output();
    EXPECT_EQ(reply["status"] == "ok", c.stored) << reply.dump();
    auto after = admin.AskBody(show, Json::object());
    EXPECT_EQ(after["body"], c.stored ? reply["body"] : before["body"]) << after.dump();
  }
}

}  // namespace
}  // namespace core::test
