/*
 * Checks how stored settings become a Broker and its address, with a fixed clock and without a
 * network.
 */
#include "core/lib/mqtt_proxy/broker.h"

#include <gtest/gtest.h>

namespace core::mqtt_proxy {
namespace {

using models::MQTTProxyBroker;

// Converts without a cast only where system_clock counts nanoseconds, as in libstdc++; a coarser
// clock would lose the last digits that the client id test expects.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));

// Fills in the fields of every auth type at once, so a value copied for the wrong type shows up in
// the comparison.
MQTTProxyBroker settings(const std::string& authType) {
  return {.enabled = true, .host = "remote.example.com", .username = "u", .password = "p",
          .proxyTopicPrefix = "site1/", .authType = authType, .rootCA = "CA", .cert = "CERT", .pKey = "KEY"};
}

TEST(NewBroker, TakesOnlyWhatTheAuthTypeUses) {
  struct Case {
    std::string authType;
    std::string username, password, rootCA, certificate, privateKey, address;
  };
  const Case cases[] = {
      {"anonymous", "", "", "", "", "", "tcp://remote.example.com:1883"},
      {"credentials", "u", "p", "CA", "", "", "tcps://remote.example.com:1883"},
      {"certificates", "", "", "CA", "CERT", "KEY", "tcps://remote.example.com:1883"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authType);
    Broker b = NewBroker(settings(c.authType), kNow);
    EXPECT_EQ(b.Username, c.username);
    EXPECT_EQ(b.Password, c.password);
    EXPECT_EQ(b.RootCA, c.rootCA);
    EXPECT_EQ(b.Certificate, c.certificate);
    EXPECT_EQ(b.PrivateKey, c.privateKey);
    EXPECT_EQ(b.ProxyTopicPrefix, "site1/");
    EXPECT_EQ(Address(b), c.address);
  }
}

TEST(NewBroker, CredentialsWithoutRootCertificateStayOnPlainTCP) {
  auto s = settings("credentials");
  // Without the root certificate nothing is left that asks for TLS, so the scheme stays "tcp" even
  // on port 8883.
  s.rootCA.reset();
  s.port = 8883;
  EXPECT_EQ(Address(NewBroker(s, kNow)), "tcp://remote.example.com:8883");
}

TEST(NewBroker, ClientIdFromTheSettingsElseFromTheClock) {
  auto s = settings("anonymous");
  EXPECT_EQ(NewBroker(s, kNow).ClientID, "kyv1700000000123456789");
  // Present but empty, unlike the unset id above; both fall back to the clock.
  s.proxyClientID = "";
  EXPECT_EQ(NewBroker(s, kNow).ClientID, "kyv1700000000123456789");
  s.proxyClientID = "site1-forwarder";
  EXPECT_EQ(NewBroker(s, kNow).ClientID, "site1-forwarder");
}

TEST(Address, BracketsAnIPv6Host) {
  auto s = settings("anonymous");
  s.host = "fd00::5";
  EXPECT_EQ(Address(NewBroker(s, kNow)), "tcp://[fd00::5]:1883");
}

}  // namespace
}  // namespace core::mqtt_proxy
