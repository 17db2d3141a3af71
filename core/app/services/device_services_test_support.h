#pragma once
// What the tests of the tool and sensor services share: the API test's
// broker client as core's shared client too, the gateways' services
// stand-in answering it, and live tools and sensors put straight into the
// live store (the store's maps are process-wide, so every device gets a MAC
// of its own).
//
// Test code only; one test at a time.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/services/auth_test_support.h"
#include "core/app/services/mqtt_service_methods.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::services::test {

using ServiceMaker = std::shared_ptr<MQTTServiceMethods> (*)(mqtt_client::Client& client);

class DeviceApiTest : public ApiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  simulator::GatewayServices& gateway() { return *gateway_; }

  // A MAC address no other device of this test program has, and none of
  // the test programs running beside it (the process id is in it).
  static std::string NextMac();
  // A live tool with `sensors` live sensors indexed under it, each relayed
  // by `relay` (nothing recorded for the empty text).
  std::string liveTool(int sensors = 0, const std::string& relay = "");
  std::string liveSensor(const std::string& tool, const std::string& relay = "");
  std::vector<std::string> sensorsOf(const std::string& tool);

  // Cloud mode's location rights: two locations, each with a registered
  // gateway, and a user of `role` signed in as `clientId`, linked to the
  // first. A device relayed by `own` is the user's; by `foreign`, not.
  struct Sites {
    std::string own, foreign;  // gateway identifiers
  };
  Sites locationBoundUser(const std::string& clientId, const std::string& role);
  // Cloud mode, an "admin" bound as above, and three live tools with one
  // sensor each: relayed by the user's gateway, by the other one, and by no
  // gateway lately.
  struct BoundTools {
    std::string own, foreign, silent;
  };
  BoundTools toolsOfBoundAdmin(const std::string& clientId);

  // True when no busy marker stands for the device (takes one and gives it back).
  static bool sensorFree(const std::string& mac);
  static bool toolFree(const std::string& mac);
  // Polls `holds` for up to 10 s: for what an operation does after its reply.
  static bool eventually(const std::function<bool()>& holds);
  // The same once the marker is gone: operations release their markers
  // after their reply. False when one still stands after 10 s.
  static bool sensorReleased(const std::string& mac);
  static bool toolReleased(const std::string& mac);
  // The retained payload of each of `topics` that has one, as a fresh
  // client of the broker receives them.
  static std::map<std::string, std::string> retainedOn(const std::vector<std::string>& topics);

  // Builds the service in `mode` and starts it; deregistered at TearDown.
  void startService(const std::string& mode, ServiceMaker make);
  // The `status` of each progress message, in order ("" for none).
  static std::vector<std::string> statuses(const std::vector<Json>& progress);

  struct Answer {
    Json reply;
    std::vector<Json> progress;  // in arrival order, all before the reply
  };
  Answer askWithProgress(const std::string& clientId, const std::string& path, const Json& body = Json::object());

 private:
  std::unique_ptr<simulator::GatewayServices> gateway_;
  std::vector<std::shared_ptr<MQTTServiceMethods>> services_;
};

}  // namespace core::services::test
