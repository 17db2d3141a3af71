/*
 * Prepares and clears the surroundings a site service test runs in, and offers helpers to add rows
 * and to read back location topics. SetUp changes the mode, the shared MQTT client and the current
 * folder; TearDown undoes the last two itself before it hands over to ApiTest. A second client
 * records location messages into locations_, which locationIs polls. Services started by a test
 * are kept in services_ until TearDown.
 */
#include "core/app/services/site_services_test_support.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services::test {

namespace fs = std::filesystem;

void SiteApiTest::SetUp() {
  ApiTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that call, so it is checked here
  // before the client is used.
  if (IsSkipped() || HasFatalFailure()) return;
  setMode("cloud");
  mqtt_api::SetClient(&client());
  watcher_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("locations"));
  ASSERT_TRUE(watcher_);
  ASSERT_TRUE(watcher_->Subscribe("gateways/+/location", 1, locations_.Handler()).ok());
  // Set right before the folder changes: an empty savedDir_ tells TearDown that there is no folder
  // to go back to or delete.
  savedDir_ = fs::current_path();
  workDir_ = fs::temp_directory_path() / core::test::UniqueName("site-services");
  fs::create_directories(workDir_);
  fs::current_path(workDir_);
  admin_ = makeUser("root@example.com", "password1", "super_admin");
  makeSession(admin_, "admin-ui");
  plain_ = makeUser("plain@example.com", "password1", "default");
  makeSession(plain_, "plain-ui");
}

void SiteApiTest::TearDown() {
  // Services go first, while the client they were built on still exists.
  services_.clear();
  watcher_.reset();
  mqtt_api::SetClient(nullptr);
  if (!savedDir_.empty()) {
    fs::current_path(savedDir_);
    fs::remove_all(workDir_);
  }
  ApiTest::TearDown();
}

void SiteApiTest::startService(ServiceConstructor make) {
  services_.push_back(make(client()));
  Start(*services_.back());
}

models::Factory SiteApiTest::factory(const std::string& name) { return models::test::MakeFactory(name); }

models::Location SiteApiTest::location(const std::string& name, uint64_t factoryId) {
  return models::test::MakeLocation(name, factoryId);
}

models::Gateway SiteApiTest::gateway(const std::string& identifier, uint64_t locationId) {
  return models::test::MakeGateway(identifier, locationId);
}

models::FieldbusCoupler SiteApiTest::coupler(const std::string& identifier, uint64_t locationId) {
  return models::test::MakeCoupler(identifier, locationId);
}

void SiteApiTest::link(const models::User& user, uint64_t locationId) {
  exec(R"(INSERT INTO "user_locations" ("user_id", "location_id", "created_at", "updated_at")
          VALUES ($1, $2, now(), now()))",
       {std::to_string(user.id), std::to_string(locationId)});
}

bool SiteApiTest::locationIs(const std::string& identifier, const std::string& payload) {
  const std::string topic = "gateways/" + identifier + "/location";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> last;
  while (std::chrono::steady_clock::now() < deadline) {
    // No break, as the latest message on the topic has to win: after {"id":7} and then "", last is
    // "".
    for (const auto& d : locations_.Items())
      if (d.topic == topic) last = d.payload;
    // An absent value differs from "", so a topic without a message does not pass as cleared.
    if (last == payload) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << topic << " holds " << last.value_or("nothing") << ", not " << payload;
  return false;
}

std::string SiteApiTest::locationPayload(uint64_t locationId) {
  return R"({"id":)" + std::to_string(locationId) + "}";
}

std::string SiteApiTest::path(const std::string& resource, uint64_t id, const std::string& action) {
  return resource + "/" + std::to_string(id) + "/" + action;
}

std::vector<std::string> SiteApiTest::keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

}  // namespace core::services::test
