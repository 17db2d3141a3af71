/*
 * Runs the version service against a scripted gateway and compares its replies with bodies built
 * from a fixed set of configured revisions. Each test picks the mode through `startIn`, sets the
 * gateway's scripts where it needs them, and asks under a client id without a session. The
 * recorded gateway requests show whether, and how often, the gateway was asked.
 */
#include "core/app/services/version_service.h"

#include <gtest/gtest.h>

#include "core/app/services/device_services_test_support.h"
#include "core/config/config.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

class VersionServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& r = config::Env.Versions;
    // The configuration is global to the process, so it is emptied first; values left by another
    // test would show up in the replies.
    r = config::Versions{};
    r.KYV = "kyv-1";
    r.Core = "c0ffee";
    r.WebApp = "web-2";
    r.WebServer = "proxy-3";
    r.MQTTBroker = "broker-4";
    r.Database = "db-5";
    r.Grafana = "grafana-6";
    r.VictoriaMetrics = "vm-7";
    r.Telegraf = "";  // not configured
    r.OPCUA = "opcua-8";
    // Set on purpose to a text that no expected body contains: these two entries come from the
    // gateway alone, not from the configuration.
    r.Ethercat = "never-reported";
    r.Profinet = "never-reported";
  }
  void TearDown() override {
    // Null if the set-up was skipped or the test never started the service. Deregistering comes
    // before the base class takes its environment down.
    if (service_) service_->Deregister();
    DeviceApiTest::TearDown();
  }
  // The mode must be set before the service is built, since its constructor decides by it whether
  // the gateway is asked at all.
  void startIn(const std::string& mode) {
    setMode(mode);
    service_ = VersionService(client());
    Start(*service_);
  }
  // The expected reply body: `bluetooth` after core (null: left out, unless
  // `gatewayTail` is null too, as in cloud mode, where all four are null),
  // `gatewayTail` after opcua.
  static Json components(const Json& bluetooth, const Json& gatewayTail) {
    static const Json kConfigured = {{"webApp", "web-2"},   {"webServer", "proxy-3"},     {"mqttBroker", "broker-4"},
                                     {"database", "db-5"},  {"grafana", "grafana-6"},     {"victoriaMetrics", "vm-7"},
                                     {"telegraf", ""},      {"opcua", "opcua-8"}};
    // A null tail marks cloud mode, an empty object a gateway with nothing to report; in the
    // second case the keys are missing instead of null.
    const bool cloud = gatewayTail.is_null();
    Json body = {{"kyv", "kyv-1"}, {"core", "2.1.7-c0ffee"}};
    // Inserted between `core` and the configured entries because the bodies are compared as text,
    // where the position of a key counts.
    if (!bluetooth.is_null() || cloud) body["bluetooth"] = bluetooth;
    body.update(kConfigured);
    if (cloud) {
      body.update(Json{{"fieldbus", nullptr}, {"ethercat", nullptr}, {"profinet", nullptr}});
    } else {
      body.update(gatewayTail);
    }
    return body;
  }
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(VersionServiceTest, CoreVersionForAnyClientWithoutAskingAGateway) {
  startIn("standalone");
  EXPECT_EQ(ask("no-session", "version/show"), (Json{{"status", "ok"}, {"body", {{"version", "2.1.7-c0ffee"}}}}));
  // Checked outside cloud mode, where a gateway could have been asked: core's own version must not
  // depend on it.
  EXPECT_TRUE(gateway().Requests().empty());
}

// Each case scripts both services and sets both revisions, covering answers with and without a
// revision, answers lacking the version, silence and errors.
TEST_F(VersionServiceTest, ComponentVersionsJoinWhatTheGatewayServicesReport) {
  const Script bleVersion{.body = {{"kyv_version", "1.4.2"}}};
  const Script busVersions{.body = {{"version", "3.0"}, {"ethercatVersion", "ec-9"}, {"profinetVersion", "pn-9"}}};
  const Script silent{.silent = true};
  const Script failing{.status = "error", .body = {{"errors", "broken"}}};
  struct Case {
    const char* name;
    Script ble;
    Script bus;
    std::string bluetoothRevision;
    std::string fieldbusRevision;
    Json bluetooth;  // null: left out
    Json tail;       // fieldbus, ethercat, profinet as they follow opcua
  };
  const Case cases[] = {
      {"both answer, revisions set", bleVersion, busVersions, "a1b2c3", "f00", "1.4.2-a1b2c3",
       {{"fieldbus", "3.0-f00"}, {"ethercat", "ec-9"}, {"profinet", "pn-9"}}},
      {"both answer, no revisions", bleVersion, busVersions, "", "", "1.4.2",
       {{"fieldbus", "3.0"}, {"ethercat", "ec-9"}, {"profinet", "pn-9"}}},
      {"answers without the versions", Script{}, Script{}, "", "", "<nil>", Json::object()},
      {"neither answers", silent, silent, "", "f00", nullptr, {{"fieldbus", "f00"}}},
      {"both fail, revisions set", failing, failing, "a1b2c3", "f00", "a1b2c3", {{"fieldbus", "f00"}}},
  };
  startIn("standalone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, so that the count of two requests below belongs to this one.
    gateway().Reset();
    gateway().On("kyv", "show", c.ble, "version");
    gateway().On("fieldbus", "show", c.bus, "version");
    // Changed while the service runs, which works because the revisions are read with each
    // request.
    config::Env.Versions.Bluetooth = c.bluetoothRevision;
    config::Env.Versions.Fieldbus = c.fieldbusRevision;
    auto reply = ask("no-session", "versions/show");
    EXPECT_EQ(reply["status"], "ok");
    // Compared as text, so the order of the keys is checked along with their values.
    EXPECT_EQ(reply["body"].dump(), components(c.bluetooth, c.tail).dump());
    auto requests = gateway().Requests();
    // One request per service. The ASSERT stops the case before the loop looks at a list of the
    // wrong length.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.gateway, "");
      EXPECT_EQ(r.resource, "version");
      EXPECT_EQ(r.action, "show");
    }
  }
}

TEST_F(VersionServiceTest, CloudModeAsksNoGatewayAndAnswersNull) {
  startIn("cloud");
  // Even a configured Bluetooth revision must not appear in cloud mode; the entry stays null.
  config::Env.Versions.Bluetooth = "a1b2c3";
  auto reply = ask("no-session", "versions/show");
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["body"].dump(), components(nullptr, nullptr).dump());
  EXPECT_TRUE(gateway().Requests().empty());
}

}  // namespace
}  // namespace core::services
