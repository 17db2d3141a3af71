// The shipped broker access control in front of core's authentication
// service: a client can neither read another client's login reply nor act
// under its client id, and a user account cannot take a system user's
// client id. A mosquitto of this test's own runs deploy/mosquitto's ACL
// with accounts made by its make-passwords.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/user.h"
#include "core/app/services/authentication_service.h"
#include "core/app/services/mqtt_service_methods.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/mqtt_api/message.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using mqtt_api::Json;
namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(KYV_REPO_ROOT) / "deploy/mosquitto";

std::string slurp(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// mosquitto with the shipped ACL and generated accounts on a free loopback port.
class AclBroker {
 public:
  AclBroker() : dir_(makeDir()), broker_(accessConfig(dir_)) {}
  ~AclBroker() {
    broker_.Stop();
    fs::remove_all(dir_);
  }

  bool Start() {
    std::string make = (kDeploy / "make-passwords").string() + " '" + dir_.string() + "' >/dev/null 2>&1";
    return std::system(make.c_str()) == 0 && broker_.Start();
  }
  std::string Address() const { return broker_.Address(); }
  std::string Password(const std::string& account) const { return slurp(dir_ / (account + ".password")); }
  std::string Log() const { return broker_.Log(); }

 private:
  static fs::path makeDir() {
    char tmpl[] = "/tmp/kyv-acl-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The broker reads its files after dropping root rights.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(kDeploy / "acl", dir / "acl");
    fs::permissions(dir / "acl", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
    return dir;
  }
  static std::string accessConfig(const fs::path& dir) {
    return "allow_anonymous false\npassword_file " + (dir / "passwords").string() + "\nacl_file " +
           (dir / "acl").string() + "\n";
  }

  fs::path dir_;
  core::test::OwnBroker broker_;
};

class BrokerAclTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(i18n::SetupI18n(fs::path(KYV_REPO_ROOT) / "config/i18n").ok());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = connect("core_services", "core");
    ASSERT_TRUE(core_);
    ASSERT_TRUE(core_->Subscribe("+/+/req/#", 0, arrived_.Handler()));
    service_ = AuthenticationService(*core_);
    Start(*service_);
  }
  void TearDown() override {
    service_.reset();
    core_.reset();
    DbTest::TearDown();
  }

  std::unique_ptr<mqtt_client::Client> connect(const std::string& clientId, const std::string& account) {
    auto c = mqtt_client::Client::Connect(
        {.address = broker_.Address(), .clientId = clientId, .username = account, .password = broker_.Password(account)},
        nullptr, nullptr);
    EXPECT_TRUE(c.ok()) << clientId << ": " << c.message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }
  // The requests that reached core, by topic.
  bool reachedCore(const std::string& topic) {
    for (const auto& d : arrived_.Items()) {
      if (d.topic == topic) return true;
    }
    return false;
  }
  bool awaitAtCore(const std::string& topic) {
    for (int i = 0; i < 500; ++i) {
      if (reachedCore(topic)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  AclBroker broker_;
  core::test::Inbox arrived_;
  std::unique_ptr<mqtt_client::Client> core_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

const std::string kLogin = R"({"body":{"email":"ann@example.com","password":"password1"}})";

TEST_F(BrokerAclTest, AClientNeitherReadsAnothersLoginReplyNorActsUnderItsClientId) {
  auto ann = models::NewUser("ann@example.com", "password1");
  ann.role = "default", ann.locale = "en", ann.pressureUnit = "bar", ann.temperatureUnit = "celsius";
  ASSERT_TRUE(ann.Save());
  const std::string victimId = core::test::UniqueName("victim"), attackerId = core::test::UniqueName("attacker");
  auto victim = connect(victimId, "ui");
  auto attacker = connect(attackerId, "ui");
  ASSERT_TRUE(victim && attacker);
  core::test::Inbox victimGot, attackerGot;
  ASSERT_TRUE(victim->Subscribe(victimId + "/+/res/#", 0, victimGot.Handler()));
  // Refused or granted and then starved: either way nothing of the victim's arrives.
  (void)attacker->Subscribe("#", 0, attackerGot.Handler());
  (void)attacker->Subscribe(victimId + "/+/res/#", 0, attackerGot.Handler());
  ASSERT_TRUE(attacker->Subscribe(attackerId + "/+/res/#", 0, attackerGot.Handler()));

  ASSERT_TRUE(victim->Publish(victimId + "/1/req/core/auth/login", kLogin, 0, false));
  ASSERT_TRUE(victimGot.WaitFor(1)) << broker_.Log();
  auto reply = Json::parse(victimGot.Items()[0].payload);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const std::string token = reply["body"]["token"];

  // Forged requests under the victim's id, then one under the attacker's own:
  // once that has reached core, the forged ones would have too.
  ASSERT_TRUE(attacker->Publish(victimId + "/2/req/core/auth/logout", "{}", 0, false));
  ASSERT_TRUE(attacker->Publish(victimId + "/3/req/core/auth/login", kLogin, 0, false));
  ASSERT_TRUE(attacker->Publish(attackerId + "/4/req/core/auth/logout", "{}", 0, false));
  ASSERT_TRUE(awaitAtCore(attackerId + "/4/req/core/auth/logout"));
  ASSERT_TRUE(attackerGot.WaitFor(1));
  EXPECT_FALSE(reachedCore(victimId + "/2/req/core/auth/logout"));
  EXPECT_FALSE(reachedCore(victimId + "/3/req/core/auth/login"));
  for (const auto& d : attackerGot.Items()) {
    EXPECT_EQ(d.topic, attackerId + "/4/res/core/auth/logout");
    EXPECT_EQ(d.payload.find(token), std::string::npos);
  }

  // The victim's session is untouched: its own logout still works.
  ASSERT_TRUE(victim->Publish(victimId + "/5/req/core/auth/logout", "{}", 0, false));
  ASSERT_TRUE(victimGot.WaitFor(2));
  EXPECT_EQ(victimGot.Items()[1].payload, R"({"status":"ok","body":{}})");
}

TEST_F(BrokerAclTest, UserAccountsCannotTakeASystemUsersClientIdAndAnonymousClientsAreRefused) {
  auto impostor = connect("vellit", "ui");
  ASSERT_TRUE(impostor);
  ASSERT_TRUE(impostor->Publish("vellit/1/req/core/auth/logout", "{}", 0, false));
  auto probe = connect(core::test::UniqueName("probe"), "ui");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->Publish(probe->ClientId() + "/2/req/core/auth/logout", "{}", 0, false));
  ASSERT_TRUE(awaitAtCore(probe->ClientId() + "/2/req/core/auth/logout"));
  // The probe's request left later than the impostor's; the impostor's never came.
  EXPECT_FALSE(reachedCore("vellit/1/req/core/auth/logout"));

  auto anonymous = mqtt_client::Client::Connect({.address = broker_.Address(), .clientId = "anonymous"}, nullptr,
                                                nullptr);
  EXPECT_FALSE(anonymous.ok());
  auto wrong = mqtt_client::Client::Connect(
      {.address = broker_.Address(), .clientId = "guess", .username = "core", .password = "guess"}, nullptr, nullptr);
  EXPECT_FALSE(wrong.ok());
}

}  // namespace
}  // namespace core::services
