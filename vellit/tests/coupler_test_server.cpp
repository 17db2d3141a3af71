// The coupler server with the real core broker client and the fake core on
// the test broker, for the tests written against a real MQTT client. Ids
// beginning "ok" are admitted, "no" refused, any other id gets no answer.
// Each session echoes a coupler's PUBLISH back on "echo/<topic>".
//
// Prints "LISTENING <port>" once it serves; ends when standard input ends.
// Exit status 77 (skip) when no test broker is named, unless the test
// services are required.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "vellit/service/mqttCloud/mqtt_cloud.h"
#include "vellit/service/mqttProxy/server.h"
#include "vellit/tests/support/fake_core.h"

namespace {

using namespace vellit;

class nullHandler_t : public mqttCloud::EventHandler_i {
 public:
  void OnCloudMqttConnected() override {}
  void OnGatewayHello(const std::string&, const std::string&) override {}
  void OnGatewayLocationEvent(const std::string&, const std::string&) override {}
  void OnPressModeStatusEvent(const std::string&, const std::string&) override {}
  void OnPressModeToolEvent(const std::string&, const std::string&) override {}
  void OnSensorDataEvent(const std::string&, const std::string&, bool) override {}
  void OnToolDataEvent(const std::string&, const std::string&) override {}
};

class echoSession_t : public mqttProxy::Session_i {
 public:
  explicit echoSession_t(std::shared_ptr<mqttProxy::Publisher> p) : publisher_(std::move(p)) {}
  void CloseSession() override {}
  void OnPublish(const std::string& topic, const std::string& payload) override {
    publisher_->SendPublish("echo/" + topic, payload);
  }

 private:
  std::shared_ptr<mqttProxy::Publisher> publisher_;
};

class engine_t : public mqttProxy::ProxyCallBack_i {
 public:
  explicit engine_t(mqttCloud::cloudClient_t& cloud) : cloud_(cloud) {}
  core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& id) override {
    return cloud_.AskCoreIfBusCouplerIdIsAllowed(id);
  }
  std::shared_ptr<mqttProxy::Session_i> CreateSession(const std::string&,
                                                      std::shared_ptr<mqttProxy::Publisher> p) override {
    return std::make_shared<echoSession_t>(std::move(p));
  }

 private:
  mqttCloud::cloudClient_t& cloud_;
};

}  // namespace

int main() {
  const char* address = std::getenv("KYV_TEST_MQTT_ADDRESS");
  if (address == nullptr || *address == '\0') {
    std::cerr << "*** no test broker named (KYV_TEST_MQTT_ADDRESS); run scripts/test ***\n";
    return std::getenv("KYV_TEST_SERVICES") ? 1 : 77;
  }
  config::MqttCloudConfig_t cloudConfig;
  cloudConfig.BusCoupler_BrokerURL = address;
  cloudConfig.BusCoupler_MQTTClientId = core::test::UniqueName("vellit-js");
  test::fakeCore_t core(address, cloudConfig.BusCoupler_MQTTClientId);
  core.AnswerOthers(std::nullopt);
  core.AnswerByPrefix("ok", "true");
  core.AnswerByPrefix("no", "false");

  nullHandler_t handler;
  auto cloud = mqttCloud::cloudClient_t::Connect(cloudConfig, handler, {});
  engine_t engine(*cloud);

  config::MqttProxyConfig_t proxyConfig;
  proxyConfig.MqttProxy_ListenAddress = "127.0.0.1:0";
  auto server = mqttProxy::server_t::Start(proxyConfig, engine);
  if (!server) {
    std::cerr << server.message() << "\n";
    return 1;
  }
  std::cout << "LISTENING " << (*server)->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->Stop();
  return 0;
}
