#include "vellit/service/mqttProxy/server.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "shared/mqtt_codec/packet.h"
#include "shared/mqtt_codec/testing/raw_packets.h"
#include "vellit/tests/support/call_log.h"
#include "vellit/tests/support/idle_flood.h"
#include "vellit/tests/support/log_capture.h"
#include "vellit/tests/support/raw_mqtt.h"

namespace vellit::mqttProxy {
namespace {

using namespace std::chrono_literals;
using shared::mqtt_codec::test::ConnectPacket;
using shared::mqtt_codec::test::connectSpec_t;
using shared::mqtt_codec::test::Packet;
using shared::mqtt_codec::test::Str;
using shared::mqtt_codec::test::Uint16;
using test::rawClient_t;

// Records what the server hands a session.
class recordingSession_t : public Session_i {
 public:
  void OnPublish(const std::string& topic, const std::string& payload) override { calls_.Add(topic + "=" + payload); }
  void CloseSession() override { calls_.Add("closed"); }

  bool WaitFor(std::size_t n) { return calls_.WaitForCount(n); }
  std::vector<std::string> Calls() { return calls_.Calls(); }

 private:
  test::callLog_t calls_;
};

// Ids beginning "ok" are admitted, "no" refused; any other gets no answer.
class fakeEngine_t : public ProxyCallBack_i {
 public:
  core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(id);
    }
    if (id.rfind("ok", 0) == 0) return true;
    if (id.rfind("no", 0) == 0) return false;
    return core::Error{"timeout"};
  }
  std::shared_ptr<Session_i> CreateSession(const std::string& id, std::shared_ptr<Publisher> publisher) override {
    std::lock_guard lock(mu_);
    session_ = std::make_shared<recordingSession_t>();
    publisher_ = std::move(publisher);
    sessionIds_.push_back(id);
    changed_.notify_all();
    return session_;
  }

  std::shared_ptr<recordingSession_t> WaitSession() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return session_ != nullptr; });
    return session_;
  }
  std::shared_ptr<Publisher> LastPublisher() {
    std::lock_guard lock(mu_);
    return publisher_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  std::vector<std::string> sessionIds_;
  std::shared_ptr<recordingSession_t> session_;
  std::shared_ptr<Publisher> publisher_;
};

const std::string kConnackOk("\x20\x02\x00\x00", 4);

class CouplerServer : public ::testing::Test {
 protected:
  void SetUp() override { start(256); }

  void start(std::uint32_t maxConnections, std::uint32_t maxPerAddress = 8,
             std::chrono::milliseconds connectDeadline = 1000ms) {
    config::MqttProxyConfig_t c;
    c.MqttProxy_ListenAddress = "127.0.0.1:0";
    c.MqttProxy_MaxConnections = maxConnections;
    c.MqttProxy_MaxConnectionsPerAddress = maxPerAddress;
    auto s = server_t::Start(c, engine_, {.connectDeadline = connectDeadline, .writeTimeout = 2000ms});
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(s.value());
  }

  // A connected, admitted coupler.
  std::unique_ptr<rawClient_t> admitted(connectSpec_t spec = {.clientId = "ok-1"}, const char* from = "127.0.0.1") {
    auto c = std::make_unique<rawClient_t>(server_->Port(), from);
    EXPECT_TRUE(c->Send(ConnectPacket(spec)));
    EXPECT_EQ(c->Read(4), kConnackOk);
    return c;
  }

  // A coupler admitted once the server has seen an earlier connection end:
  // that happens in the connection's own task, so a few tries may be refused.
  std::unique_ptr<rawClient_t> admittedOnceFreed(const char* from = "127.0.0.1") {
    std::unique_ptr<rawClient_t> next;
    for (int i = 0; i < 50; ++i) {
      next = std::make_unique<rawClient_t>(server_->Port(), from);
      next->Send(ConnectPacket({.clientId = "ok-n"}));
      if (next->Read(4, 1000ms) == kConnackOk) break;
      std::this_thread::sleep_for(100ms);
    }
    return next;
  }

  // Sends `sent`: an empty `answer` expects the connection closed without
  // one, any other that answer and the connection still served.
  void expectAnswerOrClose(rawClient_t& c, const std::string& name, const std::string& sent, const std::string& answer) {
    ASSERT_TRUE(c.Send(sent)) << name;
    if (answer.empty()) {
      EXPECT_EQ(c.Read(1, 2000ms), "") << name;
      EXPECT_TRUE(c.WaitClosed()) << name;
      return;
    }
    EXPECT_EQ(c.Read(answer.size()), answer) << name;
    ASSERT_TRUE(c.Send(Packet(0xc0, ""))) << name;
    EXPECT_EQ(c.Read(2), std::string("\xd0\x00", 2)) << name << ": still served";
  }

  // Subscribes and waits for the session.
  std::shared_ptr<recordingSession_t> subscribe(rawClient_t& c) {
    EXPECT_TRUE(c.Send(Packet(0x82, Uint16(1) + Str("fieldbus/#") + '\0')));
    EXPECT_EQ(c.Read(5), std::string("\x90\x03\x00\x01\x00", 5));
    return engine_.WaitSession();
  }

  fakeEngine_t engine_;
  std::unique_ptr<server_t> server_;
};

TEST_F(CouplerServer, ConnackCodesByteForByte) {
  struct Case {
    std::string name;
    connectSpec_t spec;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"password without user name", {.flags = 0x42, .clientId = "ok-a", .password = "p"}, 4},
      {"reserved flag", {.flags = 0x03, .clientId = "ok-a"}, 255},
      {"MQIsdp at level 4", {.protocolName = "MQIsdp", .level = 4, .clientId = "ok-a"}, 1},
      {"MQTT at level 3", {.level = 3, .clientId = "ok-a"}, 1},
      {"unknown protocol", {.protocolName = "MQTX", .clientId = "ok-a"}, 255},
      {"empty id without clean session", {.flags = 0x00, .clientId = ""}, 2},
      {"empty id with clean session is checked", {.clientId = ""}, 3},
      {"no answer to the check", {.clientId = "mute-1"}, 3},
      {"refused by the check", {.clientId = "no-1"}, 5},
      {"refused despite user and password", {.flags = 0xc2, .clientId = "no-1", .username = "u", .password = "p"}, 5},
  };
  for (const Case& c : cases) {
    rawClient_t client(server_->Port());
    ASSERT_TRUE(client.Send(ConnectPacket(c.spec)));
    EXPECT_EQ(client.Read(4), std::string("\x20\x02\x00", 3) + static_cast<char>(c.code)) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  for (const connectSpec_t& ok : std::vector<connectSpec_t>{
           {.clientId = "ok-a"},
           {.protocolName = "MQIsdp", .level = 3, .clientId = "ok-b"},
           {.flags = 0xc2, .clientId = "ok-c", .username = "u", .password = "p"}}) {
    rawClient_t client(server_->Port());
    ASSERT_TRUE(client.Send(ConnectPacket(ok)));
    EXPECT_EQ(client.Read(4), kConnackOk) << ok.clientId;
    EXPECT_FALSE(client.WaitClosed(200ms)) << ok.clientId;
  }
  auto asked = engine_.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), ""), asked.end());
}

TEST_F(CouplerServer, BadFirstPacketsCloseWithoutAnswer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"subscribe first", Packet(0x82, Uint16(1) + Str("a") + '\0')},
      {"garbage", std::string("\xff\xff\xff\xff\xff", 5)},
      {"connect cut short", Packet(0x10, std::string("\x00\x04MQ", 4))},
      {"connect over the limit", Packet(0x10, std::string(5000, 'x'))},
  };
  for (const auto& [name, bytes] : cases) {
    rawClient_t client(server_->Port());
    client.Send(bytes);
    EXPECT_EQ(client.Read(1, 3000ms), "") << name;
    EXPECT_TRUE(client.WaitClosed()) << name;
  }
}

TEST_F(CouplerServer, SilentClientIsDroppedAtTheConnectDeadline) {
  test::logCapture_t log;
  rawClient_t silent(server_->Port());
  rawClient_t partial(server_->Port());
  partial.Send(ConnectPacket({.clientId = "ok-p"}).substr(0, 5));
  EXPECT_TRUE(silent.WaitClosed(5000ms));
  EXPECT_TRUE(partial.WaitClosed(5000ms));
  EXPECT_TRUE(log.Has("error reading Connect from: "));
}

TEST_F(CouplerServer, AcknowledgementsByteForByte) {
  auto c = admitted();
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"publish QoS 1", Packet(0x32, Str("t") + Uint16(0x0102) + "x"), std::string("\x40\x02\x01\x02", 4)},
      {"publish QoS 2", Packet(0x34, Str("t") + Uint16(0x0203) + "x"), std::string("\x50\x02\x02\x03", 4)},
      {"pubrel", Packet(0x62, Uint16(0x0203)), std::string("\x70\x02\x02\x03", 4)},
      {"subscribe two filters", Packet(0x82, Uint16(5) + Str("a") + '\1' + Str("b") + '\2'),
       std::string("\x90\x04\x00\x05\x00\x00", 6)},
      {"unsubscribe", Packet(0xa2, Uint16(6) + Str("a")), std::string("\xb0\x02\x00\x06", 4)},
      {"pingreq", Packet(0xc0, ""), std::string("\xd0\x00", 2)},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c->Send(k.sent)) << k.name;
    EXPECT_EQ(c->Read(k.answer.size()), k.answer) << k.name;
  }
  // QoS 0 has no answer: the next answer is the ping's.
  ASSERT_TRUE(c->Send(Packet(0x30, Str("t") + "x") + Packet(0xc0, "")));
  EXPECT_EQ(c->Read(2), std::string("\xd0\x00", 2));
}

TEST_F(CouplerServer, PublishesReachTheSessionOnlyAfterSubscribe) {
  test::logCapture_t log;
  auto c = admitted();
  ASSERT_TRUE(c->Send(Packet(0x32, Str("early") + Uint16(1) + "1")));
  EXPECT_EQ(c->Read(4), std::string("\x40\x02\x00\x01", 4));
  EXPECT_TRUE(log.WaitFor("!!!!!!!!!!!!! no subscribtion -> ignore  early"));

  auto session = subscribe(*c);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(c->Send(Packet(0x30, Str("a") + "0")));
  // A QoS 2 message sent twice, the second time with DUP, reaches the session twice.
  ASSERT_TRUE(c->Send(Packet(0x34, Str("b") + Uint16(2) + "2")));
  ASSERT_TRUE(c->Send(Packet(0x3c, Str("b") + Uint16(2) + "2")));
  EXPECT_EQ(c->Read(8), std::string("\x50\x02\x00\x02\x50\x02\x00\x02", 8));
  // A later SUBSCRIBE gets its SUBACK and makes no second session.
  ASSERT_TRUE(c->Send(Packet(0x82, Uint16(3) + Str("x") + '\0')));
  EXPECT_EQ(c->Read(5), std::string("\x90\x03\x00\x03\x00", 5));
  ASSERT_TRUE(session->WaitFor(3));
  EXPECT_EQ(session->Calls(), (std::vector<std::string>{"a=0", "b=2", "b=2"}));
  EXPECT_EQ(engine_.WaitSession(), session);

  // The session's messages reach the coupler as QoS 0 PUBLISH.
  ASSERT_TRUE(engine_.LastPublisher()->SendPublish("rx/info/command", "1").ok());
  EXPECT_EQ(c->Read(20), std::string("\x30\x12\x00\x0f" "rx/info/command1", 20));

  // UNSUBSCRIBE changes nothing.
  ASSERT_TRUE(c->Send(Packet(0xa2, Uint16(4) + Str("x"))));
  EXPECT_EQ(c->Read(4), std::string("\xb0\x02\x00\x04", 4));
  ASSERT_TRUE(c->Send(Packet(0xe0, "")));
  EXPECT_TRUE(c->WaitClosed());
  ASSERT_TRUE(session->WaitFor(4));
  EXPECT_EQ(session->Calls().back(), "closed");
  EXPECT_TRUE(log.WaitFor("end connection "));
  EXPECT_FALSE(engine_.LastPublisher()->SendPublish("late", "x").ok());
}

TEST_F(CouplerServer, PacketLimitIsFourKilobytes) {
  auto c = admitted();
  auto session = subscribe(*c);
  // 4096 bytes in all: 3 header bytes, 2 + 1 topic bytes, 4090 payload bytes.
  const std::string exact = Packet(0x30, Str("t") + std::string(4090, 'x'));
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_TRUE(c->Send(exact));
  ASSERT_TRUE(c->Send(Packet(0xc0, "")));
  EXPECT_EQ(c->Read(2), std::string("\xd0\x00", 2));
  const std::string over = Packet(0x30, Str("t") + std::string(4091, 'x'));
  ASSERT_EQ(over.size(), 4097u);
  c->Send(over);
  EXPECT_TRUE(c->WaitClosed());
  ASSERT_TRUE(session->WaitFor(2));
  EXPECT_EQ(session->Calls(), (std::vector<std::string>{"t=" + std::string(4090, 'x'), "closed"}));
}

TEST_F(CouplerServer, ProtocolErrorsCloseTheConnection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"second connect", ConnectPacket({.clientId = "ok-1"})},
      {"connack from a client", Packet(0x20, std::string(2, '\0'))},
      {"malformed publish", Packet(0x36, Str("t"))},
      {"subscribe with flags 0000", Packet(0x80, Uint16(1) + Str("a") + '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    auto c = admitted();
    ASSERT_TRUE(c->Send(bytes));
    EXPECT_EQ(c->Read(1, 2000ms), "") << name;
    EXPECT_TRUE(c->WaitClosed()) << name;
  }
}

TEST_F(CouplerServer, FixedHeaderFlagsOtherThanTheTypesClose) {
  struct Case {
    std::string name;
    bool first;  // sent as the connection's first packet, else after admission
    std::string sent;
    std::string answer;  // empty: the connection is closed without one
  };
  std::string connect1 = ConnectPacket({.clientId = "ok-f"});
  std::string connect8 = connect1;
  connect1[0] = '\x11';
  connect8[0] = '\x18';
  const std::string puback("\x40\x02\x00\x01", 4);
  const std::string pubcomp("\x70\x02\x00\x02", 4);
  const std::string suback("\x90\x03\x00\x03\x00", 5);
  const std::string unsuback("\xb0\x02\x00\x04", 4);
  const std::string pingresp("\xd0\x00", 2);
  const std::vector<Case> cases = {
      {"CONNECT 0000", true, ConnectPacket({.clientId = "ok-f"}), kConnackOk},
      {"CONNECT 0001", true, connect1, ""},
      {"CONNECT 1000", true, connect8, ""},
      {"PUBLISH 0010", false, Packet(0x32, Str("t") + Uint16(1) + "x"), puback},
      {"PUBLISH 1011", false, Packet(0x3b, Str("t") + Uint16(1) + "x"), puback},
      {"PUBLISH 0110", false, Packet(0x36, Str("t") + Uint16(1) + "x"), ""},
      {"PUBREL 0010", false, Packet(0x62, Uint16(2)), pubcomp},
      {"PUBREL 0000", false, Packet(0x60, Uint16(2)), ""},
      {"PUBREL 0011", false, Packet(0x63, Uint16(2)), ""},
      {"PUBREL 1010", false, Packet(0x6a, Uint16(2)), ""},
      {"SUBSCRIBE 0010", false, Packet(0x82, Uint16(3) + Str("a") + '\0'), suback},
      {"SUBSCRIBE 0000", false, Packet(0x80, Uint16(3) + Str("a") + '\0'), ""},
      {"SUBSCRIBE 1010", false, Packet(0x8a, Uint16(3) + Str("a") + '\0'), ""},
      {"UNSUBSCRIBE 0010", false, Packet(0xa2, Uint16(4) + Str("a")), unsuback},
      {"UNSUBSCRIBE 0000", false, Packet(0xa0, Uint16(4) + Str("a")), ""},
      {"UNSUBSCRIBE 0011", false, Packet(0xa3, Uint16(4) + Str("a")), ""},
      {"UNSUBSCRIBE 1010", false, Packet(0xaa, Uint16(4) + Str("a")), ""},
      {"PINGREQ 0000", false, Packet(0xc0, ""), pingresp},
      {"PINGREQ 0001", false, Packet(0xc1, ""), ""},
      {"PINGREQ 0010", false, Packet(0xc2, ""), ""},
      {"PINGREQ 1000", false, Packet(0xc8, ""), ""},
  };
  for (const Case& k : cases) {
    auto c = k.first ? std::make_unique<rawClient_t>(server_->Port()) : admitted();
    expectAnswerOrClose(*c, k.name, k.sent, k.answer);
  }
}

TEST_F(CouplerServer, Mqtt31CouplersResendWithDup) {
  // "MQIsdp" couplers send PUBREL, SUBSCRIBE and UNSUBSCRIBE again with DUP
  // while unacknowledged; other flags still close, as in 3.1.1.
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;  // empty: the connection is closed without one
  };
  const std::vector<Case> cases = {
      {"PUBREL 1010", Packet(0x6a, Uint16(2)), std::string("\x70\x02\x00\x02", 4)},
      {"SUBSCRIBE 1010", Packet(0x8a, Uint16(3) + Str("a") + '\0'), std::string("\x90\x03\x00\x03\x00", 5)},
      {"UNSUBSCRIBE 1010", Packet(0xaa, Uint16(4) + Str("a")), std::string("\xb0\x02\x00\x04", 4)},
      {"PUBREL 0010", Packet(0x62, Uint16(2)), std::string("\x70\x02\x00\x02", 4)},
      {"PUBREL 1011", Packet(0x6b, Uint16(2)), ""},
      {"UNSUBSCRIBE 1000", Packet(0xa8, Uint16(4) + Str("a")), ""},
      {"PINGREQ 1000", Packet(0xc8, ""), ""},
  };
  for (const Case& k : cases) {
    auto c = admitted({.protocolName = "MQIsdp", .level = 3, .clientId = "ok-31"});
    expectAnswerOrClose(*c, k.name, k.sent, k.answer);
  }
}

TEST_F(CouplerServer, KeepAliveIsEnforced) {
  auto c = admitted({.keepAlive = 1, .clientId = "ok-k"});
  // Pinging within the keep-alive keeps the connection beyond 1.5 s.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(c->Send(Packet(0xc0, "")));
    ASSERT_EQ(c->Read(2), std::string("\xd0\x00", 2)) << i;
  }
  EXPECT_TRUE(c->WaitClosed(5000ms));
}

TEST_F(CouplerServer, ClosingThePublisherEndsTheConnection) {
  auto c = admitted();
  auto session = subscribe(*c);
  ASSERT_TRUE(engine_.LastPublisher()->Close().ok());
  EXPECT_TRUE(c->WaitClosed());
  ASSERT_TRUE(session->WaitFor(1));
  EXPECT_EQ(session->Calls(), (std::vector<std::string>{"closed"}));
}

TEST_F(CouplerServer, ConnectionsAreCapped) {
  server_.reset();
  start(2);
  auto a = admitted({.clientId = "ok-a"});
  auto b = admitted({.clientId = "ok-b"});
  // Admitted couplers are never closed for a newer connection.
  rawClient_t third(server_->Port());
  EXPECT_TRUE(third.WaitClosed());
  a.reset();
  // Once one has ended, a new one is served.
  EXPECT_FALSE(admittedOnceFreed()->WaitClosed(200ms));
}

TEST_F(CouplerServer, ConnectionsWithoutConnectMakeRoomOldestFirst) {
  server_.reset();
  start(4, 2, 6s);  // an idle one has its chance after 2 s, long after the steps before
  test::logCapture_t log;
  // Admitted couplers do not count against their address's share.
  auto a = admitted({.clientId = "ok-a"});
  auto b = admitted({.clientId = "ok-b"});
  auto idle1 = std::make_unique<rawClient_t>(server_->Port());
  auto idle2 = std::make_unique<rawClient_t>(server_->Port());
  // Past the share of its address, a new one closes that address's oldest
  // idle one once that has had its chance; until then, with the total
  // used, the new one is refused.
  auto idle3 = std::make_unique<rawClient_t>(server_->Port());
  EXPECT_TRUE(idle3->WaitClosed()) << "the idle ones are too young to make room";
  for (int i = 0; i < 100 && !idle1->WaitClosed(100ms); ++i) idle3 = std::make_unique<rawClient_t>(server_->Port());
  EXPECT_TRUE(idle1->WaitClosed());
  EXPECT_TRUE(log.WaitFor("closed before its CONNECT to make room:"));
  EXPECT_FALSE(idle2->WaitClosed(200ms));
  // Past the total, one of the address holding the most idle ones goes.
  auto c = admitted({.clientId = "ok-c"}, "127.0.0.2");
  EXPECT_TRUE(idle2->WaitClosed());
  auto d = admitted({.clientId = "ok-d"}, "127.0.0.3");
  EXPECT_TRUE(idle3->WaitClosed());
  // With only admitted couplers left, a new connection is refused.
  rawClient_t fifth(server_->Port(), "127.0.0.4");
  EXPECT_TRUE(fifth.WaitClosed());
  EXPECT_TRUE(log.WaitFor("too many connections, refused 127.0.0.4:"));
  for (auto* kept : {a.get(), b.get(), c.get(), d.get()}) EXPECT_FALSE(kept->WaitClosed(100ms));
}

// Counts the server's log lines of connections accepted or refused, and drops the log.
class admissionCount_t {
 public:
  admissionCount_t() {
    SetLogSink([this](const std::string& line) {
      if (line.find("new connection from:") != std::string::npos || line.find("refused") != std::string::npos) ++count_;
    });
  }
  ~admissionCount_t() { SetLogSink(nullptr); }
  admissionCount_t(const admissionCount_t&) = delete;
  admissionCount_t& operator=(const admissionCount_t&) = delete;

  bool WaitFor(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (count_ < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return count_ >= n;
  }

 private:
  std::atomic<std::size_t> count_{0};
};

TEST_F(CouplerServer, IdleSocketsOfManyHostsNeverKeepACouplerOut) {
  // 16 addresses of 16 idle sockets each, each opened again once closed:
  // beyond an address's share and, in the second case, the total.
  std::vector<std::string> attackers;
  for (int i = 1; i <= 16; ++i) attackers.push_back("127.0.1." + std::to_string(i));
  const config::MqttProxyConfig_t defaults;
  for (std::uint32_t total : {defaults.MqttProxy_MaxConnections, 64u}) {
    SCOPED_TRACE(total);
    server_.reset();
    config::MqttProxyConfig_t c = defaults;
    c.MqttProxy_ListenAddress = "127.0.0.1:0";
    c.MqttProxy_MaxConnections = total;
    // The sockets are held longer than the test runs, so that no time-out frees a slot.
    auto s = server_t::Start(c, engine_, {.connectDeadline = 60s});
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(s.value());
    admissionCount_t admissions;
    test::idleFlood_t flood(server_->Port(), attackers, 16);
    ASSERT_TRUE(admissions.WaitFor(16 * 16)) << "the server has seen every idle socket";
    for (int attempt = 0; attempt < 3; ++attempt) {
      rawClient_t coupler(server_->Port(), "127.0.2.1");
      ASSERT_TRUE(coupler.Send(ConnectPacket({.clientId = "ok-coupler"})));
      EXPECT_EQ(coupler.Read(4), kConnackOk) << "attempt " << attempt;
    }
  }
}

TEST_F(CouplerServer, OneSocketFromEachOfMoreAddressesThanTheTotalNeverKeepsACouplerOut) {
  // One socket from each of 270 addresses, past the default total of 256,
  // each opened again once closed: idle, or with the first byte of a CONNECT.
  std::vector<std::string> attackers;
  for (int i = 0; i < 270; ++i) attackers.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
  const std::string connect = ConnectPacket({.clientId = "no-flood"});
  for (const std::string& greeting : {std::string(), connect.substr(0, 1)}) {
    SCOPED_TRACE(greeting.empty() ? "idle" : "CONNECT begun");
    server_.reset();
    config::MqttProxyConfig_t c;
    c.MqttProxy_ListenAddress = "127.0.0.1:0";
    auto s = server_t::Start(c, engine_);
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(s.value());
    admissionCount_t admissions;
    test::idleFlood_t flood(server_->Port(), attackers, 1, greeting);
    ASSERT_TRUE(admissions.WaitFor(attackers.size())) << "the server has seen every socket";
    int in = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      rawClient_t coupler(server_->Port(), "127.0.2.1");
      // A coupler slower than the flood: its CONNECT comes in over a second
      // or so, while the flood's sockets turn over many times.
      const std::string mine = ConnectPacket({.clientId = "ok-coupler"});
      bool sent = true;
      for (std::size_t at = 0; at < mine.size() && sent; at += mine.size() / 4 + 1) {
        if (at > 0) std::this_thread::sleep_for(400ms);
        sent = coupler.Send(mine.substr(at, mine.size() / 4 + 1));
      }
      in += sent && coupler.Read(4) == kConnackOk;
    }
    EXPECT_GE(in, 9) << "couplers in of 10";
  }
}

TEST_F(CouplerServer, ACouplerGetsInBesideIdleSocketsOfItsOwnAddress) {
  // 25 idle sockets from the coupler's own address, each opened again once closed.
  server_.reset();
  config::MqttProxyConfig_t c;
  c.MqttProxy_ListenAddress = "127.0.0.1:0";
  // The sockets are held longer than the test runs, so that no time-out frees a slot.
  auto s = server_t::Start(c, engine_, {.connectDeadline = 60s});
  ASSERT_TRUE(s.ok()) << s.message();
  server_ = std::move(s.value());
  admissionCount_t admissions;
  test::idleFlood_t flood(server_->Port(), {"127.0.0.1"}, 25);
  ASSERT_TRUE(admissions.WaitFor(25)) << "the server has seen every idle socket";
  for (int attempt = 0; attempt < 3; ++attempt) {
    rawClient_t coupler(server_->Port(), "127.0.0.1");
    const std::string connect = ConnectPacket({.clientId = "ok-coupler"});
    // A coupler slower than the flood: its CONNECT comes in over several of the flood's rounds.
    ASSERT_TRUE(coupler.Send(connect.substr(0, 1)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(coupler.Send(connect.substr(1)));
    EXPECT_EQ(coupler.Read(4), kConnackOk) << "attempt " << attempt;
  }
}

TEST(CouplerServerListen, UnusableAddressIsAnError) {
  fakeEngine_t engine;
  for (const char* address : {"256.0.0.1:1880", "127.0.0.1", "127.0.0.1:notaport"}) {
    config::MqttProxyConfig_t c;
    c.MqttProxy_ListenAddress = address;
    EXPECT_FALSE(server_t::Start(c, engine).ok()) << address;
  }
}

}  // namespace
}  // namespace vellit::mqttProxy
