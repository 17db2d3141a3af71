#pragma once
// What the tests of the site registry's services share: a cloud
// installation with one factory and two locations, a "super_admin" signed
// in as "admin-ui", a reader of the retained device-location topics (the broadcasts publish
// on the test's client), and
// raw reply payloads for replies that are no envelope. Test code only; one
// test at a time.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/site.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/auth_test_support.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services::test {

class RegistryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("cloud");
    admin_ = makeUser("root@example.com", "password1", "super_admin");
    makeSession(admin_, "admin-ui");
    factory_ = models::test::MakeFactory("Werk");
    hall_ = models::test::MakeLocation("Halle 1", factory_.id);
    yard_ = models::test::MakeLocation("Halle 2", factory_.id);
    reader_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("registry"));
    ASSERT_TRUE(reader_);
    mqtt_api::SetClient(&client());  // the broadcasts' client
  }
  void TearDown() override {
    mqtt_api::SetClient(nullptr);
    reader_.reset();
    ApiTest::TearDown();
  }

  // A user of `role` signed in as `clientId`, linked to `locations`.
  models::User signIn(const std::string& clientId, const std::string& role,
                      std::initializer_list<uint64_t> locations = {}) {
    auto user = makeUser(clientId + "@example.com", "password1", role);
    makeSession(user, clientId);
    for (auto l : locations)
      exec(R"(INSERT INTO "user_locations" ("user_id", "location_id", "created_at", "updated_at") VALUES ($1, $2, now(), now()))",
           {std::to_string(user.id), std::to_string(l)});
    return user;
  }

  // Follows gateways/<identifier>/location, retained messages included.
  void watchLocation(const std::string& identifier) {
    ASSERT_TRUE(reader_->Subscribe("gateways/" + identifier + "/location", 1, locations_.Handler()).ok());
  }
  // The payload of the `n`-th message (from 1) on the watched topic of
  // `identifier`; none when it does not come in time.
  std::optional<std::string> locationMessage(const std::string& identifier, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string topic = "gateways/" + identifier + "/location";
    while (std::chrono::steady_clock::now() < end) {
      std::size_t seen = 0;
      for (const auto& d : locations_.Items())
        if (d.topic == topic && ++seen == n) return d.payload;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  static std::string locationPayload(uint64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }

  models::User admin_;
  models::Factory factory_;
  models::Location hall_, yard_;
  std::unique_ptr<mqtt_client::Client> reader_;
  core::test::Inbox locations_;
};

}  // namespace core::services::test
