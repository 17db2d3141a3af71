#include "core/app/services/device_services_test_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/model_interface.h"
#include "core/app/data_store/relays.h"
#include "core/app/data_store/tool_sensors.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services::test {

void DeviceApiTest::SetUp() {
  // The initialiser of a local static runs once in the process, so only the first test sets up the
  // model interface.
  static const bool lookupsSet = [] {
    data_store::SetupModelInterface();
    return true;
  }();
  (void)lookupsSet;
  ApiTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto started = simulator::GatewayServices::Start(*core::test::BrokerAddress(), client().ClientId());
  // A failure returns from here with gateway_ still empty, which the reset in TearDown accepts.
  ASSERT_TRUE(started) << started.message();
  gateway_ = std::move(*started);
  mqtt_api::SetClient(&client());
}

void DeviceApiTest::TearDown() {
  for (auto& s : services_) s->Deregister();
  services_.clear();
  gateway_.reset();
  mqtt_api::SetClient(nullptr);
  ApiTest::TearDown();
}

std::string DeviceApiTest::NextMac() {
  // The process in the address: test programs share the broker and its
  // device topics.
  static const unsigned process = static_cast<unsigned>(getpid()) & 0xffff;
  static std::atomic<int> next{1};
  int n = next++;
  // The low 16 bits of the process id fill two bytes and the counter three. Process 0x1234 with n
  // = 1 gives a0:12:34:00:00:01, and addresses repeat only after 2^24 devices.
  return fmt::format("a0:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", process >> 8, process & 0xff, (n >> 16) & 0xff,
                     (n >> 8) & 0xff, n & 0xff);
}

std::string DeviceApiTest::liveTool(int sensors, const std::string& relay) {
  models::Tool tool;
  tool.macAddress = NextMac();
  tool.serialNumber = 1000;
  data_store::StoreTool(tool);
  if (!relay.empty()) data_store::PutRelayGateway(tool.macAddress, relay, -40);
  for (int i = 0; i < sensors; ++i) liveSensor(tool.macAddress, relay);
  return tool.macAddress;
}

std::string DeviceApiTest::liveSensor(const std::string& tool, const std::string& relay) {
  // Static, so sensor serial numbers go on rising from one test to the next.
  static std::atomic<uint32_t> serial{100};
  models::Sensor sensor;
  sensor.macAddress = NextMac();
  sensor.serialNumber = serial++;
  sensor.toolIdentifier = tool;
  data_store::StoreSensor(sensor);
  // The sensor's record names its tool, but sensorsOf reads this index, so both have to be
  // written.
  data_store::AddToolSensor(tool, sensor.macAddress);
  if (!relay.empty()) data_store::PutRelayGateway(sensor.macAddress, relay, -40);
  return sensor.macAddress;
}

DeviceApiTest::Sites DeviceApiTest::locationBoundUser(const std::string& clientId, const std::string& role) {
  // Both halls are in one factory, so a test can tell a right to the location from a right to the
  // factory.
  const auto factory = models::test::MakeFactory("Plant");
  const auto own = models::test::MakeLocation("Own hall", factory.id);
  const auto foreign = models::test::MakeLocation("Foreign hall", factory.id);
  Sites sites{.own = models::test::MakeGateway("gw-own", own.id).identifier,
              .foreign = models::test::MakeGateway("gw-foreign", foreign.id).identifier};
  const auto user = makeUser(clientId + "@example.com", "password1", role);
  makeSession(user, clientId, "web");
  // Only the own hall is linked to the user; the lack of a row for the other is what makes it
  // foreign.
  exec(R"(INSERT INTO "user_locations" ("user_id", "location_id", "created_at", "updated_at") VALUES ($1, $2, now(), now()))",
       {std::to_string(user.id), std::to_string(own.id)});
  return sites;
}

DeviceApiTest::BoundTools DeviceApiTest::toolsOfBoundAdmin(const std::string& clientId) {
  setMode("cloud");
  const Sites sites = locationBoundUser(clientId, "admin");
  // The last tool gets no relay gateway, for the case where none is recorded.
  return {.own = liveTool(1, sites.own), .foreign = liveTool(1, sites.foreign), .silent = liveTool(1)};
}

std::vector<std::string> DeviceApiTest::sensorsOf(const std::string& tool) {
  auto ids = data_store::GetSensorIdentifiers(tool);
  return {ids.begin(), ids.end()};
}

bool DeviceApiTest::sensorFree(const std::string& mac) {
  // Taking the marker is the probe: it succeeds only when no other stands. It is given back at
  // once, but for that moment the device counts as busy, and an operation starting just then would
  // be refused.
  if (!broadcasts::SetSensorActivity(std::string(), mac, models::Activity{.name = "probe"})) return false;
  broadcasts::RemoveSensorActivity(std::string(), mac);
  return true;
}

bool DeviceApiTest::toolFree(const std::string& mac) {
  if (!broadcasts::SetToolActivity(std::string(), mac, models::Activity{.name = "probe"})) return false;
  broadcasts::RemoveToolActivity(std::string(), mac);
  return true;
}

void DeviceApiTest::startService(const std::string& mode, ServiceMaker make) {
  // The mode is set first, so it is in force when the service is built.
  setMode(mode);
  // Stored before Start, so TearDown deregisters the service even when starting it fails.
  services_.push_back(make(client()));
  Start(*services_.back());
}

std::vector<std::string> DeviceApiTest::statuses(const std::vector<Json>& progress) {
  std::vector<std::string> out;
  // A message that is not an object still adds an entry, which keeps positions in line with the
  // messages.
  for (const auto& p : progress) out.push_back(p.is_object() ? p.value("status", "") : "");
  return out;
}

bool DeviceApiTest::eventually(const std::function<bool()>& holds) {
  // 1200 tries with a 50 ms sleep after each make about 60 s before it gives up, plus the time
  // spent in holds.
  for (int i = 0; i < 1200; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool DeviceApiTest::sensorReleased(const std::string& mac) {
  return eventually([&] { return sensorFree(mac); });
}

bool DeviceApiTest::toolReleased(const std::string& mac) {
  return eventually([&] { return toolFree(mac); });
}

std::map<std::string, std::string> DeviceApiTest::retainedOn(const std::vector<std::string>& topics) {
  return core::test::RetainedOn(*core::test::BrokerAddress(), topics);
}

DeviceApiTest::Answer DeviceApiTest::askWithProgress(const std::string& clientId, const std::string& path,
                                                     const Json& body) {
  auto topics = sendAll({{clientId, path, body}});
  Answer a;
  // The reply is awaited before the progress is read, because progress messages come ahead of it
  // and the list is then complete.
  a.reply = repliesOn(topics).front();
  a.progress = messagesOn(topics.front() + "/progress");
  return a;
}

}  // namespace core::services::test
