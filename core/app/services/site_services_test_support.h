#pragma once
// What the tests of the site registry's services share: cloud mode, the
// API test's broker client as core's shared client too (for the location
// topics), a "super_admin" signed in as "admin-ui" and a "default" user as
// "plain-ui", a fresh working folder for the files the services write, and
// site rows made directly in the database, and a watch on the retained
// location topics of gateways and couplers.
//
// Test code only; one test at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app/models/site.h"
#include "core/app/services/auth_test_support.h"
#include "core/app/services/service_lists.h"

namespace core::services::test {

class SiteApiTest : public ApiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds and starts the service; it stays subscribed for the test.
  void startService(ServiceConstructor make);

  models::Factory factory(const std::string& name);
  models::Location location(const std::string& name, uint64_t factoryId);
  models::Gateway gateway(const std::string& identifier, uint64_t locationId);
  models::FieldbusCoupler coupler(const std::string& identifier, uint64_t locationId);
  // Assigns the location to the user.
  void link(const models::User& user, uint64_t locationId);

  // True once the last message seen on gateways/<identifier>/location since
  // SetUp is `payload` ("" for cleared); waits up to 10 s.
  bool locationIs(const std::string& identifier, const std::string& payload);
  static std::string locationPayload(uint64_t locationId);

  // "<resource>/<id>/<action>".
  static std::string path(const std::string& resource, uint64_t id, const std::string& action);
  // The keys of a JSON object, in order.
  static std::vector<std::string> keysOf(const Json& object);

  models::User admin_;
  models::User plain_;

 private:
  std::vector<std::shared_ptr<MQTTServiceMethods>> services_;
  core::test::Inbox locations_;
  std::unique_ptr<mqtt_client::Client> watcher_;  // goes before locations_
  std::filesystem::path savedDir_;
  std::filesystem::path workDir_;
};

}  // namespace core::services::test
