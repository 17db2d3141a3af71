/*
 * Runs the forwarder between real mosquitto brokers: one plays core's broker, another the remote
 * one. The fixture saves settings in the test database, Start reads them, and the test publishes
 * on core's side and looks into an Inbox subscribed on the remote side. Connecting takes place on
 * other threads, so tests poll for a state or a log line instead of expecting it right after
 * Start. The proxy, the broker address and the login are process-wide, which is why the fixture
 * sets them anew for each test and stops the proxy after it.
 */
#include "core/lib/mqtt_proxy/mqtt_proxy.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/db.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/secrets.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/lib/mqtt_proxy/test_pki.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/tool_pictures.h"

namespace core::mqtt_proxy {
namespace {

namespace fs = std::filesystem;
using mqtt_client::Client;
using mqtt_client::ClientOptions;
using mqtt_client::Delivery;
using models::MQTTProxyBroker;
using core::test::Inbox;
using core::test::OwnBroker;
using core::test::UniqueName;
using std::chrono::seconds;

constexpr const char* kRemoteUser = "site1";
constexpr const char* kRemotePassword = "site1-pass";

// Tries the condition before it looks at the clock, so it is checked at least once whatever the
// limit. The condition runs on the test's thread and may itself take time, which can carry the
// wait past the limit.
bool waitUntil(const std::function<bool()>& done, seconds limit = seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

std::size_t countOf(const std::vector<Delivery>& items, const std::string& topic) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const Delivery& d) { return d.topic == topic; }));
}

// core's broker (with core's own account), the database, and the log.
class ForwarderTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Lines come from the forwarder's threads as well as the test's, hence the lock. The tests
    // count these lines to see steps that leave no other trace.
    log::SetupLogger("debug", [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      lines_.emplace_back(line);
    });
    models::UseSecretKey(std::string(32, 'k'));
    char tmpl[] = "/tmp/kyv-forwarder-test-XXXXXX";
    // mkdtemp writes the final name into the array, so it must not be a literal. It creates the
    // directory for the owner alone, which is why the rights are widened next.
    dir_ = ::mkdtemp(tmpl);
    // The brokers read their files after dropping root rights.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    auto corePasswords = test::PasswordFile(dir_ / "core", "core", "core-pass");
    remotePasswords_ = test::PasswordFile(dir_ / "remote", kRemoteUser, kRemotePassword);
    local_ = std::make_unique<OwnBroker>("allow_anonymous false\npassword_file " + corePasswords.string() + "\n");
    ASSERT_TRUE(local_->Start());
    // Address and login must be in place before a test calls Start, which hands them to the
    // forwarder's source client.
    mqtt_api::SetBrokerAddress(local_->Address());
    config::Env.MQTT.Username = "core";
    config::Env.MQTT.Password = "core-pass";
    publisher_ = connect({.address = local_->Address(), .clientId = UniqueName("publisher"), .username = "core",
                          .password = "core-pass"});
    ASSERT_TRUE(publisher_);
  }

  void TearDown() override {
    // First, while core's broker still runs and the captured log lines still exist. A test that
    // has stopped the proxy itself only gets one more "ignore" line here.
    Stop();
    publisher_.reset();
    local_.reset();
    fs::remove_all(dir_);
    DbTest::TearDown();
  }

  // Gives null after a failure, which it records without ending the test; callers therefore assert
  // on the pointer before they use it.
  static std::unique_ptr<Client> connect(ClientOptions o) {
    auto c = Client::Connect(std::move(o), nullptr, nullptr);
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }

  // A remote broker that wants the remote account's password; `extra`
  // lines go after its listener.
  std::unique_ptr<OwnBroker> credentialsBroker(const std::string& extra = "") {
    auto b = std::make_unique<OwnBroker>("allow_anonymous false\npassword_file " + remotePasswords_.string() + "\n" +
                                         extra);
    EXPECT_TRUE(b->Start()) << b->Log();
    return b;
  }

  static std::unique_ptr<OwnBroker> anonymousBroker() {
    auto b = std::make_unique<OwnBroker>();
    EXPECT_TRUE(b->Start());
    return b;
  }

  // Forwarding without login under "site1/".
  static void forwardTo(const OwnBroker& remote) {
    save(settingsFor(remote, "anonymous"));
    Start();
  }

  // An anonymous reader of `filter` on `remote`.
  static std::unique_ptr<Client> reader(const OwnBroker& remote, const std::string& filter, Inbox& inbox) {
    // The inbox must be declared before the returned client, so that it is destroyed after it.
    auto c = core::test::ConnectClient(remote.Address(), UniqueName("reader"));
    EXPECT_TRUE(c && c->Subscribe(filter, 0, inbox.Handler()));
    return c;
  }

  static MQTTProxyBroker settingsFor(const OwnBroker& remote, const std::string& authType) {
    MQTTProxyBroker s{.enabled = true, .host = "127.0.0.1", .port = portOf(remote.Address()),
                      .proxyTopicPrefix = "site1/", .authType = authType};
    if (authType == "credentials") {
      s.username = kRemoteUser;
      s.password = kRemotePassword;
    }
    return s;
  }

  // ASSERT_TRUE returns from this helper only: after a failed save the test is marked as failed
  // but goes on.
  static void save(const MQTTProxyBroker& s) { ASSERT_TRUE(models::Save(s).ok()); }

  // Publishes `topic` on core's broker until its forwarded copy arrives:
  // the forwarder is then connected on both sides.
  bool forwardedEventually(Inbox& inbox, const std::string& topic, const std::string& forwarded) {
    // Publishes again in each round because a QoS 0 message sent before the forwarder has
    // subscribed is lost. Several copies may therefore arrive, so a test must not expect an exact
    // count of the probe's topic.
    return waitUntil([&] {
      publisher_->Publish(topic, "probe", 0, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return countOf(inbox.Items(), forwarded) > 0;
    });
  }

  std::size_t logged(const std::string& text) {
    std::lock_guard lock(logMu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  fs::path dir_;
  fs::path remotePasswords_;
  std::unique_ptr<OwnBroker> local_;
  std::unique_ptr<Client> publisher_;
  std::mutex logMu_;
  std::vector<std::string> lines_;  // guarded by logMu_
};

TEST_F(ForwarderTest, ForwardsEventsAndSeriesUnderThePrefixAsLiveMessages) {
  auto remote = credentialsBroker();
  // Before the reader, which may still deliver forwarded messages as it ends.
  Inbox inbox;
  auto reader = connect({.address = remote->Address(), .clientId = UniqueName("reader"), .username = kRemoteUser,
                         .password = kRemotePassword});
  ASSERT_TRUE(reader);
  // Subscribes to everything, so that topics which should not have been forwarded would be seen as
  // well.
  ASSERT_TRUE(reader->Subscribe("#", 0, inbox.Handler()));
  // QoS 1: the broker holds them before the forwarder subscribes.
  ASSERT_TRUE(publisher_->Publish("evt2/mode", R"({"mode":"standalone"})", 1, true));
  // Retained like the first but outside "evt2/#" and "ts/#"; it must not turn up on the remote
  // side under either name.
  ASSERT_TRUE(publisher_->Publish("gateways/local/location", "{}", 1, true));

  save(settingsFor(*remote, "credentials"));
  Start();
  // Waits for the retained state before any probe is sent: the first live message makes the
  // forwarder drop retained ones.
  ASSERT_TRUE(waitUntil([&] { return countOf(inbox.Items(), "site1/evt2/mode") == 1; })) << remote->Log();
  ASSERT_TRUE(forwardedEventually(inbox, "ts/tools/7", "site1/ts/tools/7"));
  EXPECT_TRUE(ConnectionErr().ok()) << ConnectionErr().message();

  auto items = inbox.Items();
  EXPECT_EQ(countOf(items, "proxy/hallo"), 1u);
  EXPECT_EQ(countOf(items, "gateways/local/location"), 0u);
  EXPECT_EQ(countOf(items, "site1/gateways/local/location"), 0u);
  for (const auto& d : items) {
    // The reader subscribed before the forwarder started, so a set flag could not come from the
    // remote broker's store of old messages but would mean a wrong delivery.
    EXPECT_FALSE(d.retained) << d.topic;
    if (d.topic == "site1/evt2/mode") {
      EXPECT_EQ(d.payload, R"({"mode":"standalone"})");
    }
    if (d.topic == "proxy/hallo") {
      EXPECT_EQ(d.payload, "once");
    }
  }
  // A password without a root certificate travels over plain TCP, and the warning is logged once
  // per target connection.
  EXPECT_EQ(logged("goes unencrypted"), 1u);

  // A second connection of the source: the retained state comes again and
  // is dropped now that live messages have passed.
  {
    // Uses the forwarder's own client id. An MQTT broker closes the older connection when the same
    // id connects again, which forces the source to reconnect without a broker restart.
    auto impostor = connect({.address = local_->Address(), .clientId = "core_proxy", .username = "core",
                             .password = "core-pass"});
    ASSERT_TRUE(impostor);
    impostor->Disconnect();
  }
  // At least two, since the forwarder and this client may push each other out more than once.
  ASSERT_TRUE(waitUntil([&] { return logged("onSourceMqttConnected") >= 2; }));
  // Once a live probe sent after the reconnection has come through, the repeated retained state
  // has had its turn, so the count below is final.
  ASSERT_TRUE(forwardedEventually(inbox, "evt2/after", "site1/evt2/after"));
  EXPECT_EQ(countOf(inbox.Items(), "site1/evt2/mode"), 1u);
}

TEST_F(ForwarderTest, AnEmptyPrefixKeepsTheTopic) {
  OwnBroker remote;
  ASSERT_TRUE(remote.Start());
  Inbox inbox;
  // Reads the bare topic. This works because the remote is a separate broker; with an empty prefix
  // on core's own broker the forwarder would receive its own messages again.
  auto evt2 = reader(remote, "evt2/#", inbox);
  auto s = settingsFor(remote, "anonymous");
  s.proxyTopicPrefix = "";
  save(s);
  Start();
  ASSERT_TRUE(forwardedEventually(inbox, "evt2/mode", "evt2/mode"));
  EXPECT_EQ(logged("goes unencrypted"), 0u);
}

TEST_F(ForwarderTest, ClientCertificatesOverTLS) {
  test::TestPKI pki;
  OwnBroker remote("allow_anonymous true\n" + pki.ListenerTLS(true));
  ASSERT_TRUE(remote.Start()) << remote.Log();
  Inbox inbox;  // before the reader, which may still deliver as it ends
  // Takes only the port from Address, since this reader needs a TLS scheme. It connects on its own
  // certificate files, independently of the forwarder's.
  auto reader = connect({.address = "ssl://127.0.0.1:" + std::to_string(portOf(remote.Address())),
                         .clientId = UniqueName("reader"),
                         .tls = mqtt_client::TLSOptions{.trustStore = pki.File("ca.crt").string(),
                                                        .keyStore = pki.File("client.crt").string(),
                                                        .privateKey = pki.File("client.key").string()}});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Subscribe("site1/#", 0, inbox.Handler()));
  auto s = settingsFor(remote, "certificates");
  // The settings hold the PEM texts themselves, whereas the reader above takes paths of files.
  s.rootCA = pki.Text("ca.crt");
  s.cert = pki.Text("client.crt");
  s.pKey = pki.Text("client.key");
  save(s);
  Start();
  ASSERT_TRUE(forwardedEventually(inbox, "ts/tools/1/sensors/2", "site1/ts/tools/1/sensors/2")) << remote.Log();
  EXPECT_TRUE(ConnectionErr().ok());
}

TEST_F(ForwarderTest, CredentialsWithARootCertificateGoOverTLS) {
  test::TestPKI pki;
  auto remote = credentialsBroker(pki.ListenerTLS(false));
  Inbox inbox;  // before the reader, which may still deliver as it ends
  auto reader = connect({.address = "ssl://127.0.0.1:" + std::to_string(portOf(remote->Address())),
                         .clientId = UniqueName("reader"), .username = kRemoteUser, .password = kRemotePassword,
                         .tls = mqtt_client::TLSOptions{.trustStore = pki.File("ca.crt").string()}});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Subscribe("site1/#", 0, inbox.Handler()));
  auto s = settingsFor(*remote, "credentials");
  // The root certificate alone switches the address to "tcps"; no client certificate is set. That
  // is also why the warning about an unencrypted password must be missing at the end.
  s.rootCA = pki.Text("ca.crt");
  save(s);
  Start();
  ASSERT_TRUE(forwardedEventually(inbox, "evt2/mode", "site1/evt2/mode")) << remote->Log();
  EXPECT_EQ(logged("goes unencrypted"), 0u);
}

// A new connection's retained pictures, more than the forwarder holds at
// once, all reach the remote broker whole through the shipped broker.
TEST_F(ForwarderTest, EveryRetainedPictureOfABurstReachesTheRemoteBroker) {
  core::test::ShippedBroker shipped;
  ASSERT_TRUE(shipped.Start()) << shipped.Log();
  const std::string event = core::test::ToolPictureEvent();
  // Retained before the forwarder exists, so its first subscription brings them all in one burst.
  ASSERT_TRUE(core::test::RetainToolPictures(shipped, event)) << shipped.Log();
  // Replaces the fixture's broker as the source for this test; the fixture's publisher stays on
  // the old one and is not used here.
  mqtt_api::SetBrokerAddress(shipped.Address());
  config::Env.MQTT.Password = shipped.Password("core");
  auto remote = anonymousBroker();
  core::test::PictureArrivals arrivals(event, false);
  auto site1 = core::test::ConnectClient(remote->Address(), UniqueName("reader"));
  // Subscribed before forwarding starts: the copies are not retained on the remote broker, so a
  // late reader would miss them.
  ASSERT_TRUE(site1 && site1->SubscribeDirect("site1/evt2/tools/+/images/#", 0, arrivals.Handler()));
  forwardTo(*remote);
  EXPECT_TRUE(core::test::Eventually([&] { return arrivals.Count() == core::test::kToolPictures; }, seconds(120)))
      << arrivals.Count() << " of " << core::test::kToolPictures << "\n"
      << shipped.Log();
  // The brokers here are local and end before TearDown runs, so the forwarder has to be stopped
  // while both still exist.
  Stop();
}

TEST_F(ForwarderTest, ConnectionErrorOfEachCase) {
  test::TestPKI pki;
  auto passwordBroker = credentialsBroker();
  OwnBroker tlsBroker("allow_anonymous true\n" + pki.ListenerTLS(true));
  ASSERT_TRUE(tlsBroker.Start());
  // Accepts the TCP connection but never answers, which keeps the forwarder in its first attempt.
  core::test::SilentListener silent;

  auto certificates = [&](const std::string& rootCA, const std::string& key) {
    auto s = settingsFor(tlsBroker, "certificates");
    s.rootCA = rootCA;
    s.cert = pki.Text("client.crt");
    s.pKey = key;
    return s;
  };
  auto wrongPassword = settingsFor(*passwordBroker, "credentials");
  wrongPassword.password = "wrong";
  // Keeps the wrong password on purpose: if the disabled proxy started all the same, the refusal
  // would show as an error.
  auto disabled = wrongPassword;
  disabled.enabled = false;
  auto nobodyListens = settingsFor(*passwordBroker, "anonymous");
  nobodyListens.port = core::test::FreePort();
  auto hangs = settingsFor(*passwordBroker, "anonymous");
  hangs.port = portOf(silent.Address());

  struct Case {
    std::string name;
    std::optional<MQTTProxyBroker> settings;
    std::string error;  // what it begins with; empty: none
    std::string contains{};
  };
  const Case cases[] = {
      {"no settings", std::nullopt, ""},
      {"disabled", disabled, ""},
      {"connected", settingsFor(*passwordBroker, "credentials"), ""},
      {"no connection yet", hangs, kInProgress},
      {"wrong password", wrongPassword, "MQTT error", "not authorized"},
      {"nobody listens", nobodyListens, "MQTT error"},
      {"root certificate of garbage", certificates("garbage", pki.Text("client.key")),
       "Could not append root certificate"},
      {"key of another certificate", certificates(pki.Text("ca.crt"), pki.Text("server.key")),
       "Could not load key pair"},
      {"broker of another authority", certificates(pki.Text("other-ca.crt"), pki.Text("client.key")), "MQTT error",
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each Start, which does nothing while a forwarder runs. The table is emptied
    // only afterwards, so that no settings of the case before remain.
    Stop();
    ASSERT_TRUE(models::DB().Exec(R"(DELETE FROM "settings")").ok());
    if (c.settings) save(*c.settings);
    Start();
    // Read at once, without waiting: Start has set this state before it made the forwarder, and
    // the hanging broker gives no reason to change it.
    if (c.error == kInProgress) {
      EXPECT_EQ(ConnectionErr().message(), kInProgress);
      continue;
    }
    // For missing or disabled settings the final state is there when Start returns; for the others
    // the start-up thread sets it later.
    EXPECT_TRUE(waitUntil([] { return ConnectionErr().message() != kInProgress; }));
    Status st = ConnectionErr();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    EXPECT_NE(st.message().find(c.contains), std::string::npos) << st.message();
  }
}

// The pauses between a refusal (mosquitto's log lines begin with the Unix
// time in seconds) and the next connection attempt.
std::vector<long> pausesAfterRefusals(const std::string& log) {
  std::vector<long> pauses;
  long refused = -1;  // none since the last attempt
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // stol reads the leading digits and stops at the colon after them.
    if (line.find("not authorised") != std::string::npos) refused = std::stol(line);
    if (refused >= 0 && line.find("New connection from") != std::string::npos) {
      pauses.push_back(std::stol(line) - refused);
      refused = -1;
    }
  }
  return pauses;
}

TEST_F(ForwarderTest, ARefusingBrokerIsRetriedWithGrowingPauses) {
  auto remote = credentialsBroker();
  auto s = settingsFor(*remote, "credentials");
  s.password = "wrong";
  save(s);
  Start();
  // Two pauses need three attempts: refused, 1 s, refused, 2 s, connecting again.
  ASSERT_TRUE(waitUntil([&] { return pausesAfterRefusals(remote->Log()).size() >= 2; }, seconds(60)))
      << remote->Log();
  // Whole seconds: a pause of 1 s or more shows as at least 1.
  auto pauses = pausesAfterRefusals(remote->Log());
  // Cutting both times to whole seconds does not hide a full pause: from 10.9 to 11.9 is still 11
  // - 10 = 1. Only lower bounds are checked, because a slow machine may stretch a pause.
  EXPECT_GE(pauses[0], 1) << remote->Log();
  EXPECT_GE(pauses[1], 2) << remote->Log();
  // The last refusal stays readable during the pause and through the next attempt, until a
  // connection succeeds.
  EXPECT_EQ(ConnectionErr().message(), "MQTT error [5]: CONNACK return code: not authorized");
  EXPECT_GE(logged("Could not connect to external MQTT Broker"), 2u);
}

TEST_F(ForwarderTest, RestartLeavesOneForwarder) {
  auto remote = anonymousBroker();
  Inbox inbox;
  auto site1 = reader(*remote, "site1/#", inbox);
  forwardTo(*remote);
  // Lets the first forwarder connect, so that the restart has a live target client to replace.
  ASSERT_TRUE(waitUntil([] { return ConnectionErr().ok(); }));
  Restart();
  Restart();
  ASSERT_TRUE(forwardedEventually(inbox, "evt2/ready", "site1/evt2/ready"));
  // Each topic is sent once, so a second forwarder left running would show as a count of 2.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publisher_->Publish("ts/tools/" + std::to_string(i), "{}", 0, false));
  // Marks the end: the source handles its messages in one order, so when this one has arrived the
  // ten before it have too.
  ASSERT_TRUE(publisher_->Publish("evt2/end", "", 0, false));
  ASSERT_TRUE(waitUntil([&] { return countOf(inbox.Items(), "site1/evt2/end") == 1; }));
  auto items = inbox.Items();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(countOf(items, "site1/ts/tools/" + std::to_string(i)), 1u) << i;
  // Each old source had left before the next one came.
  EXPECT_EQ(local_->Log().find("already connected"), std::string::npos) << local_->Log();
  // One from forwardTo and one from each Restart.
  EXPECT_EQ(logged("Starting MQTT Proxy"), 3u);
}

TEST_F(ForwarderTest, ForwardingResumesAfterTheRemoteBrokerRestarts) {
  auto remote = anonymousBroker();
  Inbox before;
  auto site1 = reader(*remote, "site1/#", before);
  forwardTo(*remote);
  ASSERT_TRUE(forwardedEventually(before, "evt2/mode", "site1/evt2/mode"));
  // The reader ends before its broker does; a new one with an inbox of its own is made after the
  // restart.
  site1.reset();

  remote->Stop();
  // Comes back on the same port, so the forwarder's client can reconnect with the address it
  // already has.
  ASSERT_TRUE(remote->Start());
  // Starts empty, so that only a copy forwarded after the restart can end the wait.
  Inbox after;
  site1 = reader(*remote, "site1/#", after);
  ASSERT_TRUE(forwardedEventually(after, "evt2/mode", "site1/evt2/mode"));
  EXPECT_TRUE(ConnectionErr().ok());
}

TEST_F(ForwarderTest, SecondStartAndSecondStopChangeNothing) {
  auto remote = anonymousBroker();
  forwardTo(*remote);
  // Returns early and logs on the calling thread, so the line can be counted right away.
  Start();
  EXPECT_EQ(logged("ignore 2nd call to mqtt_proxy.Start"), 1u);
  // "Starting MQTT Proxy" is logged by the start-up thread; once the target is connected that line
  // has surely been written.
  ASSERT_TRUE(waitUntil([] { return ConnectionErr().ok(); }));
  EXPECT_EQ(logged("Starting MQTT Proxy"), 1u);
  Stop();
  Stop();
  // Counted before TearDown, whose own Stop adds another such line.
  EXPECT_EQ(logged("ignore 2nd call to mqtt_proxy.Stop"), 1u);
}

}  // namespace
}  // namespace core::mqtt_proxy
