// The shipped broker access control in front of core's authentication
// service: a client can neither read another client's login reply nor act
// under its client id, and the client ids with rights of their own
// ("core_services", "vellit", "proxy", a gateway's identifier) are refused
// to every other account, whose owners stay connected; core's own topics
// stay core's even without the plugin. A mosquitto of this test's own runs
// deploy/mosquitto's files as local-broker readies them, with the built
// client id plugin and its TLS-PSK listener for gateways, and one more
// TLS-PSK listener set up against the README's advice.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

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
// A gateway with a broker password, and one known by its TLS-PSK key only.
const std::string kGateway = "00-11-22-33-44-55";
const std::string kPskGateway = "66-77-88-99-aa-bb";

std::string slurp(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool holds(core::test::Inbox& inbox, const std::string& topic) {
  for (const auto& d : inbox.Items()) {
    if (d.topic == topic) return true;
  }
  return false;
}
// True once `inbox` holds a message on `topic`.
bool awaitTopic(core::test::Inbox& inbox, const std::string& topic) {
  for (int i = 0; i < 1000; ++i) {
    if (holds(inbox, topic)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string randomHex(int bytes) {
  std::random_device rd;
  std::ostringstream s;
  for (int i = 0; i < bytes; ++i) s << "0123456789abcdef"[rd() % 16] << "0123456789abcdef"[rd() % 16];
  return s.str();
}

// mosquitto with the shipped files, generated accounts (kGateway's among
// them) and the client id plugin on a free loopback port; beside it two
// TLS-PSK listeners where kPskGateway logs in: the shipped one, and one
// that leaves the client id as the client asked.
class AclBroker {
 public:
  enum class Plugin { kLoaded, kLeftOut };
  enum class PskListener { kIdentityAsClientId, kClientIdAsAsked };
  explicit AclBroker(Plugin plugin = Plugin::kLoaded)
      : dir_(makeDir()), pskPorts_{core::test::FreePort(), core::test::FreePort()}, pskKey_(randomHex(16)),
        config_(brokerConfig(plugin)), broker_(config_) {}
  ~AclBroker() {
    broker_.Stop();
    fs::remove_all(dir_);
  }

  bool Start() { return !config_.empty() && broker_.Start(); }
  std::string Address() const { return broker_.Address(); }
  std::string Password(const std::string& account) const { return slurp(dir_ / (account + ".password")); }
  std::string Log() const { return broker_.Log(); }
  // Publishes one message (QoS 1: the broker has taken it once this
  // returns) as kPskGateway over TLS-PSK, asking for `clientId`.
  bool PublishAsPskGateway(const std::string& clientId, const std::string& topic,
                           PskListener listener = PskListener::kIdentityAsClientId) const {
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(pskPorts_[static_cast<int>(listener)]) +
                      " --psk " + pskKey_ + " --psk-identity " + kPskGateway + " -i " + clientId + " -t " + topic +
                      " -q 1 -m '{}' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  static fs::path makeDir() {
    char tmpl[] = "/tmp/kyv-acl-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The broker reads its files after dropping root rights.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return dir;
  }
  // The lines for OwnBroker; empty when the folder could not be readied.
  std::string brokerConfig(Plugin plugin) const {
    std::string ready = (kDeploy / "local-broker").string() + " --psk-port " + std::to_string(pskPorts_[0]) + " '" +
                        dir_.string() + "' '" KYV_ID_BINDING_PLUGIN "' " + kGateway + " >/dev/null 2>&1";
    if (std::system(ready.c_str()) != 0) return "";
    // The key file as core writes it, where the shipped configuration reads it.
    std::ofstream(dir_ / "vol/certs/gateways_psk") << kPskGateway << ":" << pskKey_ << "\n";
    std::istringstream lines(slurp(dir_ / "broker.conf") + "\nlistener " + std::to_string(pskPorts_[1]) +
                             " 127.0.0.1\npsk_hint kyv\nuse_identity_as_username true\n");
    std::string config;
    for (std::string line; std::getline(lines, line);) {
      if (plugin == Plugin::kLeftOut && line.rfind("plugin", 0) == 0) continue;
      config += line + "\n";
    }
    return config;
  }

  fs::path dir_;
  int pskPorts_[2];  // by PskListener
  std::string pskKey_;
  std::string config_;
  core::test::OwnBroker broker_;
};

Result<std::unique_ptr<mqtt_client::Client>> tryConnectTo(const AclBroker& broker, const std::string& clientId,
                                                           const std::string& account,
                                                           mqtt_client::ConnectionLostHandler lost = nullptr) {
  return mqtt_client::Client::Connect(
      {.address = broker.Address(), .clientId = clientId, .username = account, .password = broker.Password(account)},
      nullptr, std::move(lost));
}
// Connected, or null and the calling test failed.
std::unique_ptr<mqtt_client::Client> connectTo(const AclBroker& broker, const std::string& clientId,
                                               const std::string& account) {
  auto c = tryConnectTo(broker, clientId, account);
  EXPECT_TRUE(c.ok()) << clientId << ": " << c.message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

class BrokerAclTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(i18n::SetupI18n(fs::path(KYV_REPO_ROOT) / "config/i18n").ok());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto core = tryConnect("core_services", "core", [this](mqtt_client::Client&, const std::string&) { ++coreLost_; });
    ASSERT_TRUE(core.ok()) << core.message() << broker_.Log();
    core_ = std::move(core.value());
    ASSERT_TRUE(core_->Subscribe("+/+/req/#", 0, arrived_.Handler()));
    service_ = AuthenticationService(*core_);
    Start(*service_);
  }
  void TearDown() override {
    service_.reset();
    core_.reset();
    DbTest::TearDown();
  }

  Result<std::unique_ptr<mqtt_client::Client>> tryConnect(const std::string& clientId, const std::string& account,
                                                         mqtt_client::ConnectionLostHandler lost = nullptr) {
    return tryConnectTo(broker_, clientId, account, std::move(lost));
  }
  std::unique_ptr<mqtt_client::Client> connect(const std::string& clientId, const std::string& account) {
    return connectTo(broker_, clientId, account);
  }
  // True once a request that `client` sends under its own client id has
  // reached core: what anybody sent before it has arrived too.
  bool reachesCore(mqtt_client::Client& client, const std::string& requestId) {
    const std::string topic = client.ClientId() + "/" + requestId + "/req/core/auth/logout";
    return client.Publish(topic, "{}", 0, false) && awaitAtCore(topic);
  }
  // The requests that reached core, by topic.
  bool reachedCore(const std::string& topic) { return holds(arrived_, topic); }
  bool awaitAtCore(const std::string& topic) { return awaitTopic(arrived_, topic); }

  AclBroker broker_;
  core::test::Inbox arrived_;
  std::unique_ptr<mqtt_client::Client> core_;
  std::shared_ptr<MQTTServiceMethods> service_;
  std::atomic<int> coreLost_{0};
};

const std::string kLogin = R"({"body":{"email":"ann@example.com","password":"password1"}})";

TEST_F(BrokerAclTest, AClientNeitherReadsAnothersLoginReplyNorActsUnderItsClientId) {
  auto ann = models::NewUser("ann@example.com", "password1");
  ann.role = "default", ann.locale = "en", ann.pressureUnit = "bar", ann.temperatureUnit = "celsius";
  ASSERT_TRUE(ann.Save());
  const std::string victimId = core::test::UniqueName("victim"), attackerId = core::test::UniqueName("attacker");
  // Before the clients, which stop delivering into them as they end: the
  // attacker's reply comes once per matching filter, a copy maybe after the
  // test is done.
  core::test::Inbox victimGot, attackerGot;
  auto victim = connect(victimId, "ui");
  auto attacker = connect(attackerId, "ui");
  ASSERT_TRUE(victim && attacker);
  ASSERT_TRUE(victim->Subscribe(victimId + "/+/res/#", 0, victimGot.Handler()));
  // Refused or granted and then starved: either way nothing of the victim's
  // arrives. One delivery group: the attacker's own reply comes after
  // whatever the broker sent before it.
  (void)attacker->Subscribe("#", 0, attackerGot.Handler(), "attacker");
  (void)attacker->Subscribe(victimId + "/+/res/#", 0, attackerGot.Handler(), "attacker");
  ASSERT_TRUE(attacker->Subscribe(attackerId + "/+/res/#", 0, attackerGot.Handler(), "attacker"));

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

TEST_F(BrokerAclTest, ABoundClientIdIsRefusedToOtherAccountsAndItsOwnerStaysConnected) {
  struct Case {
    std::string clientId, account;
    bool admitted;
  } cases[] = {
      {"core_services", "ui", false},
      {"core_services", "vellit", false},
      {"core_services", kGateway, false},
      {"vellit", "ui", false},
      {"vellit", "proxy", false},
      {"proxy", "varrow", false},
      {"proxy", "core", false},
      {kGateway, "ui", false},
      {kGateway, "core", false},
      {kPskGateway, "ui", false},  // bound by the broker's key file
      {"vellit", "vellit", true},
      {"proxy", "proxy", true},
      {kGateway, kGateway, true},
  };
  // All at once: a refusal takes the client a while to give up.
  struct Attempt {
    std::unique_ptr<mqtt_client::Client> client;  // null when refused
    std::string error;
  };
  std::vector<std::future<Attempt>> attempts;
  for (const auto& c : cases) {
    attempts.push_back(std::async(std::launch::async, [this, &c] {
      auto r = tryConnect(c.clientId, c.account);
      return r.ok() ? Attempt{std::move(r.value()), ""} : Attempt{nullptr, r.message()};
    }));
  }
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto& c = cases[i];
    auto attempt = attempts[i].get();
    EXPECT_EQ(attempt.client != nullptr, c.admitted) << c.clientId << " as " << c.account << ": " << attempt.error;
    // An admitted owner acts under its id; core hears it.
    if (attempt.client) {
      EXPECT_TRUE(reachesCore(*attempt.client, "1")) << c.clientId;
    }
  }
  // No impostor took core's session over, not even for a moment.
  auto probe = connect(core::test::UniqueName("probe"), "ui");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(reachesCore(*probe, "2"));
  EXPECT_TRUE(core_->IsConnected());
  EXPECT_EQ(coreLost_, 0) << broker_.Log();
}

TEST_F(BrokerAclTest, AGatewayOverTlsPskIsItsIdentityWhateverClientIdItAsksFor) {
  ASSERT_TRUE(broker_.PublishAsPskGateway(kPskGateway, kPskGateway + "/1/req/core/auth/logout")) << broker_.Log();
  ASSERT_TRUE(awaitAtCore(kPskGateway + "/1/req/core/auth/logout"));
  // Asking for core's id, it still stands under its identity.
  ASSERT_TRUE(broker_.PublishAsPskGateway("core_services", kPskGateway + "/2/req/core/auth/logout"));
  ASSERT_TRUE(awaitAtCore(kPskGateway + "/2/req/core/auth/logout"));
  EXPECT_TRUE(core_->IsConnected());
  EXPECT_EQ(coreLost_, 0) << broker_.Log();
}

TEST_F(BrokerAclTest, AGatewayThatGotAnotherAccountsIdOverTlsPskActsUnderNoId) {
  // The broker asks no plugin at CONNECT here: the client gets in as "vellit".
  ASSERT_TRUE(broker_.PublishAsPskGateway("vellit", "vellit/1/req/core/auth/logout",
                                          AclBroker::PskListener::kClientIdAsAsked));
  ASSERT_TRUE(broker_.PublishAsPskGateway(kPskGateway, kPskGateway + "/2/req/core/auth/logout",
                                          AclBroker::PskListener::kClientIdAsAsked));
  ASSERT_TRUE(awaitAtCore(kPskGateway + "/2/req/core/auth/logout")) << broker_.Log();
  EXPECT_FALSE(reachedCore("vellit/1/req/core/auth/logout"));
}

TEST_F(BrokerAclTest, OnlyCoreUsesCoresRequestAndReplyTopics) {
  // Accounts with rules of their own and a gateway, which has only patterns.
  for (const std::string account : {"ui", "varrow", "vellit", "proxy", kGateway.c_str()}) {
    const std::string id = account == kGateway ? kGateway : core::test::UniqueName(account);
    // Before the client: core's reply to "2" may still be on its way at the end.
    core::test::Inbox got;
    auto other = connect(id, account);
    ASSERT_TRUE(other) << account;
    (void)other->Subscribe("core_services/#", 0, got.Handler(), "other");
    ASSERT_TRUE(other->Subscribe(id + "/+/res/#", 0, got.Handler(), "other"));
    ASSERT_TRUE(other->Publish("core_services/1/req/core/auth/logout", "{}", 0, false));
    ASSERT_TRUE(reachesCore(*other, "2")) << account;
    EXPECT_FALSE(reachedCore("core_services/1/req/core/auth/logout")) << account;
    // A reply of core's own, then one to the other client: once that is in,
    // core's would be too.
    ASSERT_TRUE(core_->Publish("core_services/3/res/core/auth/logout", "{}", 0, false));
    ASSERT_TRUE(core_->Publish(id + "/4/res/core/auth/logout", "{}", 0, false));
    ASSERT_TRUE(awaitTopic(got, id + "/4/res/core/auth/logout")) << account;
    for (const auto& d : got.Items()) EXPECT_EQ(d.topic.rfind("core_services/", 0), std::string::npos) << account;
  }
}

// The ACL on its own, as where the plugin is missing: an account that took
// core's client id still gets none of core's requests and replies.
TEST(BrokerAclWithoutPluginTest, CoresTopicsAreCoresWhoeverHasItsClientId) {
  AclBroker broker(AclBroker::Plugin::kLeftOut);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Before the clients: core's own reply may still be on its way to it at the end.
  core::test::Inbox coreGot, impostorGot;
  auto core = connectTo(broker, "core-observer", "core");
  auto impostor = connectTo(broker, "core_services", "ui");
  ASSERT_TRUE(core && impostor) << broker.Log();
  // Each reader's filters in one delivery group, so its marker comes after
  // whatever the broker sent before it.
  ASSERT_TRUE(core->Subscribe("core_services/#", 0, coreGot.Handler(), "core"));
  ASSERT_TRUE(core->Subscribe("marker", 0, coreGot.Handler(), "core"));
  (void)impostor->Subscribe("core_services/+/res/#", 0, impostorGot.Handler(), "impostor");
  ASSERT_TRUE(impostor->Subscribe("evt2/marker", 0, impostorGot.Handler(), "impostor"));

  // Acknowledged by the broker before core's marker leaves: had the request
  // passed, core would hold it before the marker.
  ASSERT_TRUE(impostor->Publish("core_services/1/req/core/auth/logout", "{}", 1, false));
  ASSERT_TRUE(core->Publish("marker", "{}", 0, false));
  ASSERT_TRUE(awaitTopic(coreGot, "marker"));
  EXPECT_FALSE(holds(coreGot, "core_services/1/req/core/auth/logout"));

  ASSERT_TRUE(core->Publish("core_services/2/res/core/auth/logout", "{}", 0, false));
  ASSERT_TRUE(core->Publish("evt2/marker", "{}", 0, false));
  ASSERT_TRUE(awaitTopic(impostorGot, "evt2/marker"));
  EXPECT_FALSE(holds(impostorGot, "core_services/2/res/core/auth/logout"));
}

TEST_F(BrokerAclTest, AnonymousClientsAndWrongPasswordsAreRefused) {
  auto anonymous = mqtt_client::Client::Connect({.address = broker_.Address(), .clientId = "anonymous"}, nullptr,
                                                nullptr);
  EXPECT_FALSE(anonymous.ok());
  auto wrong = mqtt_client::Client::Connect(
      {.address = broker_.Address(), .clientId = "guess", .username = "core", .password = "guess"}, nullptr, nullptr);
  EXPECT_FALSE(wrong.ok());
  auto wrongForOwnId = mqtt_client::Client::Connect(
      {.address = broker_.Address(), .clientId = "core_services", .username = "core", .password = "guess"}, nullptr,
      nullptr);
  EXPECT_FALSE(wrongForOwnId.ok());
  EXPECT_EQ(coreLost_, 0);
}

}  // namespace
}  // namespace core::services
