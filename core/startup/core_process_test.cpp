// `core` as a child process: operating-mode choice, shutdown, abnormal ends,
// a broker that goes away under it and the forwarder to a remote broker.

#include "core/startup/core_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

TEST(CoreProcess, PicksTheOperatingModeAndShutsDownOnASignal) {
  KYV_REQUIRE_POSTGRES();
  // A broker of its own: at each connection core clears retained press-mode
  // topics and markers, which must not reach other programs' topics.
  OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  struct Case {
    const char* mode;
    const char* notice;
    int signal;
    bool forwards;         // restarts the forwarder on connecting
    bool stopsForwarder;   // at shutdown
    bool endsUpdate;       // publishes that no gateway update runs
  };
  const Case cases[] = {
      {"standalone", "Starting in standalone mode.", SIGTERM, true, true, true},
      {"slim", "Starting in slim mode.", SIGINT, false, true, true},
      {"cloud", "Starting in cloud mode.", SIGTERM, true, false, false},
      {"", "Starting in standalone mode.", SIGINT, true, true, true},
      {"Slim", "Starting in standalone mode.", SIGTERM, true, true, true},  // exactly "slim" only
      {"gateway", "Starting in standalone mode.", SIGTERM, true, true, true},
  };
  // A gateway update left running is set back at every start of a gateway
  // (standalone, slim), so the event never stays running for ever; a cloud
  // installation runs no gateway update of its own and leaves it alone.
  // Declared before the client whose delivery threads write into it, so it outlives them.
  Inbox updates;
  auto watcher = ConnectClient(broker.Address(), UniqueName("update-event"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Subscribe("evt2/gateway_update", 1, updates.Handler()));
  const std::string kRunning = R"({"running":true})";
  // No forwarder is configured in the test database.
  const std::string kForwarderStart = "not starting Proxy";
  const std::string kForwarderStop = "ignore 2nd call to mqtt_proxy.Stop";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    const std::size_t seen = updates.Items().size() + 1;
    ASSERT_TRUE(watcher->Publish("evt2/gateway_update", kRunning, 1, true));
    ASSERT_TRUE(updates.WaitFor(seen));
    CoreProcess core({.brokerAddress = broker.Address(), .operationMode = c.mode, .logLevel = "debug"});
    core.Start();
    auto notice = core.WaitForLine(c.notice);
    ASSERT_TRUE(notice) << core.Output() << core.Errors();
    // No other mode's notice before it.
    EXPECT_EQ(core.WaitForLine("Starting in", 0, 0s), notice);
    auto connected = core.WaitForLine("MQTT client connected.", *notice);
    ASSERT_TRUE(connected) << core.Output();
    ASSERT_TRUE(core.WaitForLine("Services started.", *connected)) << core.Output();
    if (c.forwards) {
      EXPECT_TRUE(core.WaitForLine(kForwarderStart, *connected)) << core.Output();
    }
    if (c.endsUpdate) {
      ASSERT_TRUE(updates.WaitFor(seen + 1));
      EXPECT_EQ(updates.Items().at(seen).payload, R"({"running":false})");
    } else {
      // The jobs start after what the first connection publishes.
      ASSERT_TRUE(core.WaitForLine("Performing RemoteUpdaterJob", *connected)) << core.Output();
    }
    core.Signal(c.signal);
    auto terminating = core.WaitForLine("Core services terminating.", *connected);
    ASSERT_TRUE(terminating) << core.Output();
    EXPECT_TRUE(core.WaitForLine("Services stopped.", *terminating)) << core.Output();
    EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
    EXPECT_EQ(core.WaitForLine(kForwarderStart, 0, 0s).has_value(), c.forwards) << core.Output();
    EXPECT_EQ(core.WaitForLine(kForwarderStop, *terminating, 0s).has_value(), c.stopsForwarder) << core.Output();
    if (!c.endsUpdate) {
      // What core published went to the broker before it ended, so ahead of this.
      const std::size_t before = updates.Items().size();
      ASSERT_TRUE(watcher->Publish("evt2/gateway_update", kRunning, 1, true));
      ASSERT_TRUE(updates.WaitFor(before + 1));
      for (std::size_t i = seen; i < updates.Items().size(); ++i) {
        EXPECT_EQ(updates.Items().at(i).payload, kRunning);
      }
    }
  }
}

TEST(CoreProcess, EndsWithStatus2WhenTheFirstConnectionFails) {
  KYV_REQUIRE_POSTGRES();
  CoreProcess core({.brokerAddress = "tcp://127.0.0.1:" + std::to_string(FreePort()), .operationMode = "standalone"});
  core.Start();
  // Refused at once: well within the 30 s connect time-out.
  EXPECT_EQ(core.WaitForExit(35s), 2) << core.Output();
  auto critical = core.WaitForLine("Could not connect to MQTT: ", 0, 0s);
  ASSERT_TRUE(critical) << core.Output();
  EXPECT_NE(core.Output().find("[CRIT]"), std::string::npos);
  EXPECT_EQ(core.Errors(), "No MQTT connection\n");
  EXPECT_FALSE(core.WaitForLine("MQTT client connected.", 0, 0s));
}

TEST(CoreProcess, ASignalWhileConnectingEndsItAtOnce) {
  KYV_REQUIRE_POSTGRES();
  SilentListener hanging;  // takes the connection, never answers CONNECT
  CoreProcess core({.brokerAddress = hanging.Address(), .operationMode = "standalone"});
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Starting in standalone mode.")) << core.Output();
  std::this_thread::sleep_for(500ms);  // inside the 30 s connect wait
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(25s), 0) << core.Output();  // the connect wait would last 30 s
  EXPECT_TRUE(core.WaitForLine("Core services terminating.", 0, 0s)) << core.Output();
  EXPECT_FALSE(core.WaitForLine("Could not connect to MQTT", 0, 0s)) << core.Output();
}

TEST(CoreProcess, EndsWithStatus2BeforeTheBrokerWhenTheDatabaseCannotBeReached) {
  KYV_REQUIRE_BROKER();
  PostgresServer nowhere{"127.0.0.1", std::to_string(FreePort()), "kyv", "secret"};
  CoreProcess core({.brokerAddress = *BrokerAddress(), .operationMode = "standalone", .database = nowhere,
                    .databaseName = "kyv"});
  core.Start();
  EXPECT_EQ(core.WaitForExit(), 2) << core.Output();
  EXPECT_NE(core.Output().find("[CRIT]"), std::string::npos) << core.Output();
  EXPECT_EQ(core.Errors(), "Failed to connect to database\n");
  EXPECT_FALSE(core.WaitForLine("Starting in", 0, 0s)) << core.Output();
}

// Before anything else, even a start that then fails: a fresh installation
// gets the folders the other programs share, whatever the umask, an
// existing one keeps its mode, and a renewal cut off by the last run's end
// is undone.
TEST(CoreProcess, AStartMakesTheSharedFoldersAndUndoesACutOffRenewal) {
  PostgresServer nowhere{"127.0.0.1", std::to_string(FreePort()), "kyv", "secret"};
  CoreProcess core({.brokerAddress = "tcp://127.0.0.1:1", .operationMode = "standalone", .database = nowhere,
                    .databaseName = "kyv"});
  const std::filesystem::path dir = core.Dir();
  const std::vector<std::string> certificates = {"public/rootCA.crt", "nginx.crt", "public/opc_ua_self.crt"};
  std::filesystem::create_directories(dir / "vol/certs/public");
  for (const auto& name : certificates) std::ofstream(dir / "vol/certs" / (name + ".previous")) << "old " << name;
  std::filesystem::create_directories(dir / "vol/uploads");
  std::filesystem::permissions(dir / "vol/uploads", std::filesystem::perms::owner_all);
  const mode_t umask = ::umask(077);
  core.Start();
  ::umask(umask);
  EXPECT_EQ(core.WaitForExit(), 2) << core.Output();

  auto modeOf = [&](const std::string& folder) -> int {
    struct stat st {};
    if (::stat((dir / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return static_cast<int>(st.st_mode & 07777);
  };
  const struct {
    const char* folder;
    int mode;
  } folders[] = {{"vol/nginx", 0755}, {"vol/opcua_trustlist", 0755}, {"vol/uploads", 0700}};
  for (const auto& f : folders) EXPECT_EQ(modeOf(f.folder), f.mode) << f.folder;
  for (const auto& name : certificates) {
    std::ifstream in(dir / "vol/certs" / name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "old " + name);
    EXPECT_FALSE(std::filesystem::exists(dir / "vol/certs" / (name + ".previous"))) << name;
  }
  EXPECT_TRUE(core.WaitForLine("restoring the previous certificates", 0, 0s)) << core.Output();
}

TEST(CoreProcess, EndsWithStatus2WhenTheMessageCataloguesCannotBeRead) {
  CoreProcess core({.brokerAddress = "tcp://127.0.0.1:1", .operationMode = "standalone", .catalogues = false});
  core.Start();
  EXPECT_EQ(core.WaitForExit(), 2) << core.Output();
  EXPECT_FALSE(core.Errors().empty());
  EXPECT_FALSE(core.WaitForLine("Starting in", 0, 0s)) << core.Output();
}

TEST(CoreProcess, ReconnectsAndStartsItsServicesAgainWhenTheBrokerComesBack) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  CoreProcess core({.brokerAddress = broker.Address(), .operationMode = "standalone"});
  core.Start();
  auto started = core.WaitForLine("Services started.");
  ASSERT_TRUE(started) << core.Output();

  broker.Stop();
  auto lost = core.WaitForLine("Lost MQTT connection: ", *started);
  ASSERT_TRUE(lost) << core.Output();
  EXPECT_NE(core.Output().find("[NOTI]"), std::string::npos);
  auto stopped = core.WaitForLine("Services stopped.", *lost);
  ASSERT_TRUE(stopped) << core.Output();
  auto retrying = core.WaitForLine("Attempting to reconnect...", *stopped);
  ASSERT_TRUE(retrying) << core.Output();

  ASSERT_TRUE(broker.Start());
  auto again = core.WaitForLine("MQTT client connected.", *retrying, 20s);
  ASSERT_TRUE(again) << core.Output();
  auto restarting = core.WaitForLine("Starting services...", *again);
  ASSERT_TRUE(restarting) << core.Output();
  EXPECT_TRUE(core.WaitForLine("Services started.", *restarting)) << core.Output();
  EXPECT_TRUE(core.WaitForLine("not starting Proxy", *again)) << core.Output();

  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
  // Shutting down announces no reconnection.
  EXPECT_FALSE(core.WaitForLine("Attempting to reconnect...", *retrying + 1, 0s)) << core.Output();
}

TEST(CoreProcess, StandaloneSwitchesTheLocalSignalOutputsOffWhenConnected) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  auto services = simulator::GatewayServices::Start(broker.Address(), "core_services");
  ASSERT_TRUE(services) << services.message();
  CoreProcess core({.brokerAddress = broker.Address(), .operationMode = "standalone"});
  core.Start();
  ASSERT_TRUE((*services)->WaitForRequests(4, 20s)) << core.Output();
  auto outputs = [&] {
    std::vector<std::string> out;
    for (const auto& r : (*services)->Requests()) {
      if (r.service == "ble") out.push_back(r.gateway + "|" + r.resource + "=" + r.action);
    }
    return out;
  };
  const std::vector<std::string> fourOff{"|gpio/0=off", "|gpio/1=off", "|gpio/2=off", "|gpio/3=off"};
  EXPECT_EQ(outputs(), fourOff);
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
}

// Stores the forwarder's settings (and the schema it needs) as the
// settings service would; removes them again when it goes.
class StoredForwarder {
 public:
  explicit StoredForwarder(const models::MQTTProxyBroker& settings) {
    ok_ = models::Connect(models::test::TestDbConfig()).ok() && models::Save(settings).ok();
    models::Close();
  }
  ~StoredForwarder() {
    if (models::Connect(models::test::TestDbConfig()).ok()) {
      models::DB().Exec(R"(DELETE FROM "settings" WHERE "key" = 'mqtt_proxy_broker')");
    }
    models::Close();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(CoreProcess, ForwardsEventsToTheRemoteBrokerInStandaloneAndCloud) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker local, remote;
  ASSERT_TRUE(local.Start());
  ASSERT_TRUE(remote.Start());
  const std::string port = remote.Address().substr(remote.Address().rfind(':') + 1);
  StoredForwarder stored({.enabled = true, .host = "127.0.0.1", .port = std::stoi(port),
                          .proxyTopicPrefix = "site1/", .authType = "anonymous"});
  ASSERT_TRUE(stored.ok());
  auto publisher = ConnectClient(local.Address(), UniqueName("publisher"));
  // Declared before the client whose delivery threads write into it, so it outlives them.
  Inbox inbox;
  auto reader = ConnectClient(remote.Address(), UniqueName("reader"));
  ASSERT_TRUE(reader->Subscribe("site1/#", 0, inbox.Handler()));

  for (const char* mode : {"standalone", "cloud"}) {
    SCOPED_TRACE(mode);
    CoreProcess core({.brokerAddress = local.Address(), .operationMode = mode});
    core.Start();
    ASSERT_TRUE(core.WaitForLine("onSourceMqttConnected", 0, 30s)) << core.Output();
    const std::string topic = std::string("evt2/probe/") + mode;
    bool forwarded = false;
    for (int i = 0; i < 300 && !forwarded; ++i) {
      publisher->Publish(topic, "{}", 0, false);
      std::this_thread::sleep_for(200ms);
      for (const auto& d : inbox.Items()) forwarded = forwarded || d.topic == "site1/" + topic;
    }
    EXPECT_TRUE(forwarded) << core.Output();
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
  }
}

}  // namespace
}  // namespace core::test
