// The installation as shipped, end to end: mosquitto with deploy/mosquitto's
// files as local-broker readies them (accounts made by make-passwords, the
// ACL, the client id plugin, persistence and the gateways' key listener,
// the volume shared with core, the watcher that has the broker reread the
// gateways' key file), core in cloud mode, the gateway simulator and the
// gateway's services under the gateway's own account, and, from
// js/installation.mjs, vellit with a coupler client and varrow with an OPC
// UA client, each logged in with its own account. A packet reaches core's
// state, varrow's value and the coupler's tool list; press modes started by
// the OPC UA method and by the coupler reach the gateway as requests; the
// retained state outlives a broker restart; no account but a gateway's own
// gets its client id, and no gateway takes an account's name; a program's
// fixed client id is its account's alone; a key core writes while the
// broker runs admits its gateway until the gateway is deleted.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/child_process.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(KYV_REPO_ROOT) / "deploy/mosquitto";
// The simulated gateway (one gateway of prefix kPrefix) has a broker account;
// the one registered through the API is known by its key only.
const std::string kPrefix = "sysgw";
const std::string kGateway = kPrefix + "-0";
const std::string kApiGateway = "apigw-1";
const std::string kCoupler = "5b1f0c2e-7a4d-4e6b-9c8a-1d2e3f4a5b6c";
const std::string kUser = "operator@example.com";
const std::string kOperatorPassword = "operator-secret";
// A gateway known by its key only, registered and deleted while the broker runs.
const std::string kKeyedGateway = "keygw-1";
// The sensor of the first tool that the simulator sends warned.
constexpr int kWarned = 1;

// A client id tried under an account, and whether the broker admits it.
struct Admission {
  std::string clientId, account;
  bool admitted;
};

std::string slurp(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

fs::path makeDir(const char* pattern, fs::perms perms) {
  std::string tmpl = pattern;
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::permissions(dir, perms);
  return dir;
}
// The broker drops root rights before it reads its files and writes its store.
constexpr fs::perms kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;

// The retained message on `topic` as a new client of `account` sees it;
// empty when none came.
std::string retained(const std::string& address, const std::string& account, const std::string& password,
                     const std::string& topic) {
  test::Inbox got;  // before the client, which may still deliver as it ends
  auto c = mqtt_client::Client::Connect(
      {.address = address, .clientId = test::UniqueName("reader"), .username = account, .password = password}, nullptr,
      nullptr);
  if (!c.ok()) return "";
  if (!(*c)->Subscribe(topic, 1, got.Handler())) return "";
  if (!got.WaitFor(1, 5s)) return "";
  return got.Items()[0].payload;
}

class InstallationTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    location_ = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    models::test::MakeGateway(kGateway, location_.id);
    models::test::MakeCoupler(kCoupler, location_.id);
    auto user = models::NewUser(kUser, kOperatorPassword);
    user.role = "super_admin", user.locale = "en", user.pressureUnit = "bar", user.temperatureUnit = "celsius";
    ASSERT_TRUE(user.Save());

    // The installation's volume, which core sees as its vol/.
    const std::string ready = (kDeploy / "local-broker").string() + " --volume '" + (dir_ / "vol").string() +
                              "' --psk-port " + std::to_string(pskPort_) + " '" + dir_.string() + "' '" +
                              KYV_ID_BINDING_PLUGIN "' " + kGateway + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(ready.c_str()), 0);
    broker_ = std::make_unique<test::OwnBroker>(slurp(dir_ / "broker.conf") + "\n");
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    // Before core, which rewrites the key file at its start.
    keyWatcher_ = test::StartLoggedChild({(kDeploy / "reload-on-key-change").string(), std::to_string(broker_->Pid()),
                                          keyFile().string()},
                                         (dir_ / "key-watcher.log").string());
    ASSERT_GT(keyWatcher_, 0);

    auto services = simulator::GatewayServices::Start(broker_->Address(), "core_services",
                                                      {.gateway = kGateway, .password = password(kGateway)});
    ASSERT_TRUE(services.ok()) << services.message() << broker_->Log();
    services_ = std::move(*services);
    core_ = std::make_unique<test::CoreProcess>(test::CoreProcess::Setup{.brokerAddress = broker_->Address(),
                                                                         .brokerUsername = "core",
                                                                         .brokerPassword = password("core"),
                                                                         .operationMode = "cloud"});
    fs::create_directory_symlink(dir_ / "vol", core_->Dir() / "vol");
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output() << broker_->Log();
  }
  void TearDown() override {
    if (simulator_ > 0) test::StopChild(simulator_);
    core_.reset();
    services_.reset();
    if (keyWatcher_ > 0) test::StopChild(keyWatcher_);
    if (broker_) broker_->Stop();
    fs::remove_all(dir_);
    DbTest::TearDown();
  }

  std::string password(const std::string& account) const { return slurp(dir_ / (account + ".password")); }
  fs::path keyFile() const { return dir_ / "vol/certs/gateways_psk"; }

  // Each client id under its account, all at once (a refusal takes the
  // client a while to give up); admitted as the case says.
  void expectAdmissions(const std::vector<Admission>& cases) {
    std::vector<std::future<bool>> attempts;
    for (const auto& c : cases) {
      attempts.push_back(std::async(std::launch::async, [this, &c] {
        return mqtt_client::Client::Connect({.address = broker_->Address(), .clientId = c.clientId,
                                             .username = c.account, .password = password(c.account)},
                                            nullptr, nullptr)
            .ok();
      }));
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].get(), cases[i].admitted) << cases[i].clientId << " as " << cases[i].account;
    }
  }

  // The gateway's key as core wrote it into the broker's key file; empty
  // when it has no line.
  std::string keyOf(const std::string& gateway) const {
    std::ifstream in(keyFile());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(gateway + ":")) return line.substr(gateway.size() + 1);
    }
    return "";
  }
  // True when the gateway logs in with `key` on the gateways' key listener
  // (and has a message taken).
  bool keyLogin(const std::string& gateway, const std::string& key) const {
    const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(pskPort_) + " --psk " + key +
                                " --psk-identity " + gateway + " -t probe -q 1 -n >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // The gateway's packets: two tools of two sensors, every second sensor warned.
  void startSimulator() {
    simulator_ = test::StartLoggedChild(
        {KYV_SIMULATOR_BINARY, "--broker", broker_->Address(), "--prefix", kPrefix, "--tools", "2", "--sensors", "2",
         "--rate", "8", "--seconds", "600", "--username", kGateway, "--password-file",
         (dir_ / (kGateway + ".password")).string(), "--warning-share", "0.5"},
        (dir_ / "simulator.log").string());
    ASSERT_GT(simulator_, 0);
  }

  // A client of the browser's account, logged in to core as kUser.
  std::unique_ptr<mqtt_client::Client> browser(test::Inbox& replies) {
    const std::string id = test::UniqueName("browser");
    auto c = mqtt_client::Client::Connect(
        {.address = broker_->Address(), .clientId = id, .username = "ui", .password = password("ui")}, nullptr,
        nullptr);
    EXPECT_TRUE(c.ok()) << c.message();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Subscribe(id + "/+/res/core/#", 1, replies.Handler()));
    Json login = ask(**c, replies, 1, "auth/login", {{"email", kUser}, {"password", kOperatorPassword}});
    EXPECT_EQ(login.value("status", ""), "ok") << login.dump();
    return std::move(*c);
  }
  // Asks core through `client` under request id `n` and waits for the reply.
  Json ask(mqtt_client::Client& client, test::Inbox& replies, std::size_t n, const std::string& resource,
           const Json& body) {
    const std::string id = client.ClientId() + "/" + std::to_string(n);
    EXPECT_TRUE(client.Publish(id + "/req/core/" + resource, Json{{"body", body}}.dump(), 1, false));
    Json reply;
    test::Eventually(
        [&] {
          for (const auto& d : replies.Items()) {
            if (d.topic == id + "/res/core/" + resource) reply = Json::parse(d.payload, nullptr, false);
          }
          return !reply.is_null();
        },
        30s);
    return reply;
  }

  // Runs js/installation.mjs; its exit status. It prints the tools whose
  // press modes it started, "opcua=<tool> coupler=<tool>", last.
  int runClients(std::string& output) {
    const fs::path out = dir_ / "clients.out";
    const std::string command =
        "cd '" VARROW_JS_DIR "' && KYV_TEST_MQTT_ADDRESS='" + broker_->Address() +
        "' VARROW_PROGRAM='" VARROW_PROGRAM_PATH "' VELLIT_PROGRAM='" VELLIT_PROGRAM_PATH "' ACCOUNTS='" +
        dir_.string() + "' CORE_USER='" + kUser + "' CORE_PASSWORD='" + kOperatorPassword + "' LOCATION=" +
        std::to_string(location_.id) + " COUPLER_ID=" + kCoupler + " GATEWAY=" + kGateway +
        " TOOL_MAC='" + simulator::ToolMac(kPrefix, 0, 0) + "' OTHER_TOOL_NAME='" + simulator::ToolName(kPrefix, 0, 1) + "' SENSOR_MAC='" + simulator::SensorMac(kPrefix, 0, 0, kWarned) +
        "' node installation.mjs >'" + out.string() + "' 2>&1";
    int status = std::system(command.c_str());
    output = slurp(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The tools that core asked the gateway to switch on.
  std::set<std::string> activatedTools() {
    std::set<std::string> tools;
    for (const auto& r : services_->Requests()) {
      if (r.service == "kyv" && r.action == "activate" && r.resource.starts_with("tool/"))
        tools.insert(r.resource.substr(5));
    }
    return tools;
  }

  const fs::path dir_ = makeDir("/tmp/kyv-installation-XXXXXX", kReadable);
  const int pskPort_ = test::FreePort();
  models::Location location_;
  std::unique_ptr<test::CoreProcess> core_;
  std::unique_ptr<test::OwnBroker> broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  pid_t simulator_ = -1;
  pid_t keyWatcher_ = -1;
};

TEST_F(InstallationTest, TheProgramsWorkTogetherBehindTheShippedBroker) {
  // The browser registers a gateway through the API; no account's name passes.
  test::Inbox replies;
  auto ui = browser(replies);
  ASSERT_TRUE(ui);
  const std::string gateways = "locations/" + std::to_string(location_.id) + "/gateways/create";
  std::size_t asked = 1;
  for (const std::string account : {"core", "ui", "varrow", "vellit", "proxy"}) {
    Json refused = ask(*ui, replies, ++asked, gateways, {{"name", account}, {"identifier", account}});
    EXPECT_EQ(refused.value("status", ""), "bad_request") << account << ": " << refused.dump();
  }
  Json created = ask(*ui, replies, ++asked, gateways, {{"name", "API"}, {"identifier", kApiGateway}});
  ASSERT_EQ(created.value("status", ""), "ok") << created.dump();

  // A packet reaches core's state.
  startSimulator();
  ASSERT_TRUE(simulator::FlagsOf({.tools = 2, .sensors = 2, .warningShare = 0.5}, 0, 0, kWarned).warning);
  const std::string sensorState = "evt2/locations/" + std::to_string(location_.id) + "/tools/" +
                                  simulator::ToolMac(kPrefix, 0, 0) + "/sensors/" + simulator::SensorMac(kPrefix, 0, 0, kWarned);
  ASSERT_TRUE(test::Eventually(
      [&] {
        Json state = Json::parse(retained(broker_->Address(), "ui", password("ui"), sensorState), nullptr, false);
        return state.is_object() && state.value("WrnP", false);
      },
      60s))
      << core_->Output() << slurp(dir_ / "simulator.log");

  // varrow's value, the coupler's tools and both press modes.
  std::string clients;
  ASSERT_EQ(runClients(clients), 0) << clients << core_->Output();
  auto mark = clients.rfind("opcua=");
  ASSERT_NE(mark, std::string::npos) << clients;
  std::istringstream started(clients.substr(mark));
  std::string opcua, coupler;
  started >> opcua >> coupler;
  ASSERT_TRUE(coupler.starts_with("coupler=")) << clients;
  opcua = opcua.substr(6), coupler = coupler.substr(8);
  EXPECT_NE(opcua, coupler);
  EXPECT_TRUE(test::Eventually([&] { return activatedTools() == std::set<std::string>{opcua, coupler}; }, 60s))
      << core_->Output();

  // The gateway rides out a broker restart: its state moves again.
  const std::string before = retained(broker_->Address(), "ui", password("ui"), sensorState);
  broker_->Stop();
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  EXPECT_TRUE(test::Eventually(
      [&] {
        const std::string now = retained(broker_->Address(), "ui", password("ui"), sensorState);
        return !now.empty() && now != before;
      },
      60s))
      << slurp(dir_ / "simulator.log") << core_->Output();
  EXPECT_EQ(::waitpid(simulator_, nullptr, WNOHANG), 0) << slurp(dir_ / "simulator.log");

  // The retained state outlives a broker restart, also of devices that
  // sent nothing since.
  test::StopChild(simulator_);
  simulator_ = -1;
  broker_->Stop();
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  Json after = Json::parse(retained(broker_->Address(), "ui", password("ui"), sensorState), nullptr, false);
  EXPECT_TRUE(after.is_object() && after.value("WrnP", false)) << after.dump();
  EXPECT_FALSE(retained(broker_->Address(), "vellit", password("vellit"),
                        "gateways/" + kGateway + "/location").empty());

  // A gateway's client id is refused to every account but its own, whether
  // the gateway has an account or only its key.
  expectAdmissions({
      {kGateway, "ui", false},     {kGateway, "varrow", false},     {kGateway, "vellit", false},
      {kApiGateway, "ui", false},  {kApiGateway, "varrow", false},  {kGateway, kGateway, true},
  });
}

TEST_F(InstallationTest, AProgramsFixedClientIdIsItsAccountsAlone) {
  // core's services (connected here) and its forwarder's reader of this
  // broker, vellit, a slim installation's link and varrow's state mirror:
  // whoever else took one would push the program off the broker.
  expectAdmissions({
      {"core_services", "ui", false}, {"core_proxy", "ui", false},     {"vellit", "ui", false},
      {"proxy", "ui", false},         {"opcua", "ui", false},          {"opcua", "vellit", false},
      {"core_proxy", "core", true},   {"opcua", "varrow", true},
  });
  EXPECT_EQ(core_->Output().find("Lost MQTT connection"), std::string::npos) << core_->Output();

  // Nor is a gateway named after one, which would log in under it.
  test::Inbox replies;
  auto ui = browser(replies);
  ASSERT_TRUE(ui);
  std::size_t asked = 1;
  for (const std::string id : {"core_proxy", "opcua"}) {
    Json refused = ask(*ui, replies, ++asked, "locations/" + std::to_string(location_.id) + "/gateways/create",
                       {{"name", id}, {"identifier", id}});
    EXPECT_EQ(refused.value("status", ""), "bad_request") << id << ": " << refused.dump();
  }
}

TEST_F(InstallationTest, AKeyWrittenWhileTheBrokerRunsAdmitsUntilTheGatewayIsDeleted) {
  test::Inbox replies;
  auto ui = browser(replies);
  ASSERT_TRUE(ui);
  Json created = ask(*ui, replies, 2, "locations/" + std::to_string(location_.id) + "/gateways/create",
                     {{"name", "Keyed"}, {"identifier", kKeyedGateway}});
  ASSERT_EQ(created.value("status", ""), "ok") << created.dump();
  const std::string key = keyOf(kKeyedGateway);
  ASSERT_FALSE(key.empty()) << slurp(keyFile());
  EXPECT_TRUE(test::Eventually([&] { return keyLogin(kKeyedGateway, key); }, 30s)) << broker_->Log();

  const std::string id = std::to_string(created["body"]["gateway"].value("id", 0));
  Json deleted = ask(*ui, replies, 3, "gateways/" + id + "/delete", Json::object());
  ASSERT_EQ(deleted.value("status", ""), "ok") << deleted.dump();
  ASSERT_TRUE(keyOf(kKeyedGateway).empty());
  EXPECT_TRUE(test::Eventually([&] { return !keyLogin(kKeyedGateway, key); }, 30s)) << broker_->Log();
}

}  // namespace
}  // namespace core
