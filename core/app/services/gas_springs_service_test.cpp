/*
 * Runs both gas spring services against a real catalogue file and database, and compares their
 * replies with what the catalogue and the stored row say. The fixture signs in users who differ in
 * role and language, and each test then starts the services in the operating mode it needs.
 * Expected tables come straight from the catalogue, so the tests hold no copy of its contents.
 * Several tests read the row or the computed force after a request, because a correct reply alone
 * does not prove that the change was stored or refused.
 */
#include "core/app/services/gas_springs_service.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/app/data_store/devices.h"
#include "core/app/models/sensor_gas_spring.h"
#include "core/app/services/device_services_test_support.h"
#include "core/lib/gas_springs/catalogue.h"
#include "core/lib/gas_springs/force.h"

namespace core::services {
namespace {

using test::Json;

constexpr const char* kSpring = "KYV-M12-025";

class GasSpringsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    // A static initialiser runs once per process, so the catalogue file is chosen for the first
    // test and kept for the rest.
    static const bool catalogue = [] {
      gas_springs::UseCatalogueFile(KYV_REPO_ROOT "/resources/gas_springs.temp.csv");
      return true;
    }();
    (void)catalogue;
    DeviceApiTest::SetUp();
    // Without this check the sessions below would be made on a fixture that the base class skipped
    // or failed to build.
    if (IsSkipped() || HasFatalFailure()) return;
    makeSession(makeUser("admin@example.com", "password1", "admin", "en"), "admin-en", "web");
    makeSession(makeUser("chef@example.com", "password1", "admin", "de"), "admin-de", "web");
    // A language the catalogue has no table for.
    makeSession(makeUser("nl@example.com", "password1", "admin", "nl"), "admin-nl", "web");
    makeSession(makeUser("user@example.com", "password1", "default"), "user-ui", "web");
    makeSession(makeUser("root@example.com", "password1", "super_admin"), "root-ui", "web");
  }
  // Kept out of SetUp because the mode differs: the device check is tested in "cloud", the rest in
  // "standalone".
  void start(const std::string& mode = "standalone") {
    startService(mode, GasSpringsService);
    startService(mode, SensorGasSpringsService);
  }
  // A live sensor on no tool.
  static std::string sensor() {
    models::Sensor s;
    s.macAddress = NextMac();
    data_store::StoreSensor(s);
    return s.macAddress;
  }
  // The table is tested before it is dereferenced, so a missing language is reported by name as a
  // test failure instead of being undefined behaviour.
  static Json displayTable(const std::string& language) {
    auto table = gas_springs::Table(language).DisplayTable(kSpring);
    EXPECT_TRUE(table) << language;
    return table ? Json(*table) : Json();
  }
  static Json ok(Json body) { return {{"status", "ok"}, {"body", body}}; }
};

// One of the clients has a language without a table and must still get the full list.
TEST_F(GasSpringsServiceTest, TheListHoldsTheGermanIdentifiersWhateverTheLanguage) {
  start();
  auto expected = gas_springs::Table("de").Identifiers();
  // Two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(expected.empty());
  // Both sides are sorted, so the test does not fix the order in which identifiers are listed.
  std::sort(expected.begin(), expected.end());
  for (const char* client : {"admin-en", "admin-nl", "user-ui"}) {
    auto reply = ask(client, "gas_springs/show");
    ASSERT_EQ(reply["status"], "ok") << client;
    auto listed = reply["body"]["identifiers"].get<std::vector<std::string>>();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << client;
  }
  EXPECT_EQ(ask("nobody", "gas_springs/show"), Refused("unauthorized", "No active session found"));
}

// Follows one sensor from no spring to a diameter, then a catalogue spring, then none again; each
// step relies on the row the step before left.
TEST_F(GasSpringsServiceTest, ASpringIsSetShownInTheUsersLanguageAndRemoved) {
  start();
  const std::string mac = sensor();
  const std::string path = "sensors/" + mac + "/gas_spring/";
  EXPECT_EQ(ask("admin-en", path + "show"), Refused("not_found", "Sensor has no associated gas spring"));

  EXPECT_EQ(ask("admin-en", path + "update", {{"diameter", 25}}), ok({{"diameter", 25}}));
  // A diameter set by one user is shown to another in the same form, as no language is involved.
  EXPECT_EQ(ask("admin-de", path + "show"), ok({{"diameter", 25}}));
  auto row = models::FindSensorGasSpring(mac);
  EXPECT_EQ(row.springIdentifier, "");
  EXPECT_EQ(row.diameter, 25);

  // Both are stored; the reply names the spring only.
  const Json spring = {{"springIdentifier", kSpring}, {"gasSpring", displayTable("en")}};
  // The key is written with a capital S here, and the decoder takes it all the same.
  EXPECT_EQ(ask("admin-en", path + "update", {{"SpringIdentifier", kSpring}, {"diameter", 30}}), ok(spring));
  row = models::FindSensorGasSpring(mac);
  EXPECT_EQ(row.springIdentifier, kSpring);
  EXPECT_EQ(row.diameter, 30);
  EXPECT_EQ(ask("admin-en", path + "show"), ok(spring));
  EXPECT_EQ(ask("admin-de", path + "show"),
            ok({{"springIdentifier", kSpring}, {"gasSpring", displayTable("de")}}));
  // If the two tables were equal, the replies above could not show that the user's language was
  // used.
  EXPECT_NE(displayTable("de"), displayTable("en"));
  // The row still names the spring, but this user's language has no table to show it from.
  EXPECT_EQ(ask("admin-nl", path + "show"), Refused("not_found", "Could not find associated gas spring"));

  EXPECT_EQ(ask("admin-en", path + "delete"), ok(Json::object()));
  EXPECT_EQ(ask("admin-en", path + "show"), Refused("not_found", "Sensor has no associated gas spring"));
}

TEST_F(GasSpringsServiceTest, RefusedUpdatesLeaveTheStoredSpring) {
  start();
  const std::string mac = sensor();
  const std::string path = "sensors/" + mac + "/gas_spring/update";
  // A known diameter is stored first, so that the last line can tell an untouched row from a
  // changed one.
  ASSERT_EQ(ask("admin-en", path, {{"diameter", 18}})["status"], "ok");
  struct Case {
    std::string client;
    Json body;
    std::vector<std::string> fields;  // empty: the decoder's text
  };
  // A diameter of 0 with an empty spring counts as neither given, like the empty body, and both
  // fields are reported. The fourth row names a real spring but is refused, since the user's
  // language has no table to find it in. The last two fail in decoding and so have no field names.
  const Case cases[] = {
      {"admin-en", Json::object(), {"diameter", "springIdentifier"}},
      {"admin-en", {{"diameter", 0}, {"springIdentifier", ""}}, {"diameter", "springIdentifier"}},
      {"admin-en", {{"springIdentifier", "NO-SUCH-SPRING"}}, {"springIdentifier"}},
      {"admin-nl", {{"springIdentifier", kSpring}}, {"springIdentifier"}},
      {"admin-en", {{"diameter", "wide"}}, {}},
      {"admin-en", Json::array(), {}},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.client, path, c.body);
    EXPECT_EQ(reply["status"], "bad_request") << c.body;
    const Json& errors = reply["body"]["errors"];
    if (c.fields.empty()) {
      EXPECT_TRUE(errors.is_string()) << c.body;
      continue;
    }
    // Only the names of the fields are compared, not their texts. They are sorted to match the
    // expected lists, which are written in alphabetical order.
    std::vector<std::string> fields;
    for (const auto& [key, text] : errors.items()) fields.push_back(key);
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, c.fields) << c.body;
  }
  EXPECT_EQ(ask("admin-en", "sensors/" + mac + "/gas_spring/show"), ok({{"diameter", 18}}));
}

// Each change is followed by a read of the force, so a factor kept from the previous spring would
// give a wrong result at the next step.
TEST_F(GasSpringsServiceTest, TheForceFollowsEveryChangeOfTheSpring) {
  start();
  const std::string mac = sensor();
  const std::string path = "sensors/" + mac + "/gas_spring/";
  EXPECT_EQ(gas_springs::CurrentForce(mac, 100), std::nullopt);
  ASSERT_EQ(ask("admin-en", path + "update", {{"diameter", 20}})["status"], "ok");
  auto force = gas_springs::CurrentForce(mac, 100);
  ASSERT_TRUE(force);
  // Diameter 20 gives radius 10, so a pressure of 100 yields 100 * pi * 100 / 100, about 314.16.
  EXPECT_NEAR(*force, 100 * gas_springs::kPi * 10 * 10 / 100, 1e-9);
  ASSERT_EQ(ask("admin-en", path + "update", {{"diameter", 40}})["status"], "ok");
  // Twice the diameter is four times the area, hence four times the force. A missing force becomes
  // 0 and fails the comparison, where a plain dereference would be undefined.
  EXPECT_NEAR(gas_springs::CurrentForce(mac, 100).value_or(0), 4 * *force, 1e-9);
  ASSERT_EQ(ask("admin-en", path + "delete")["status"], "ok");
  EXPECT_EQ(gas_springs::CurrentForce(mac, 100), std::nullopt);
}

TEST_F(GasSpringsServiceTest, DatabaseFailuresAreReported) {
  start();
  const std::string mac = sensor();
  const std::string path = "sensors/" + mac + "/gas_spring/";
  // With the table renamed, statements on it fail, while the session and the sensor are still
  // found and the request reaches the handler.
  exec(R"(ALTER TABLE "sensor_gas_springs" RENAME TO "sensor_gas_springs_gone")");
  auto set = ask("admin-en", path + "update", {{"diameter", 20}});
  EXPECT_EQ(set["status"], "server_error");
  // The database's text goes to the log only.
  EXPECT_EQ(set["body"]["errors"], "Error setting sensor gas spring");
  EXPECT_TRUE(Logged("Error setting sensor gas spring: "));
  auto removed = ask("admin-en", path + "delete");
  EXPECT_EQ(removed["status"], "server_error");
  EXPECT_EQ(removed["body"]["errors"], "Error removing sensor gas spring");
  EXPECT_TRUE(Logged("Error removing sensor gas spring: "));
}

TEST_F(GasSpringsServiceTest, TheSensorsServiceChecksSensorRightAndDevice) {
  start("cloud");
  const std::string mac = sensor();
  // This address is never stored, so the sensor cannot be found.
  const std::string unknown = NextMac();
  struct Case {
    std::string client;
    std::string path;
    Json expected;
  };
  // Each row is stopped by a different check or action: no session, no such sensor, no right for
  // the action, no right for the device. The admin may delete springs in general but not the one
  // on this sensor.
  const Case cases[] = {
      {"nobody", "sensors/" + mac + "/gas_spring/show", Refused("unauthorized", "No active session found")},
      {"root-ui", "sensors/" + unknown + "/gas_spring/show", Refused("not_found", "Could not find sensor " + unknown)},
      {"user-ui", "sensors/" + mac + "/gas_spring/update", Refused("forbidden", "user cannot update gas_spring")},
      {"user-ui", "sensors/" + mac + "/gas_spring/delete", Refused("forbidden", "user cannot delete gas_spring")},
      {"admin-en", "sensors/" + mac + "/gas_spring/delete",
       Refused("forbidden", "user not authorized for device " + mac)},
  };
  // The row is written through the model, because it has to exist before the refused requests are
  // sent.
  ASSERT_TRUE(models::SetSensorGasSpring(mac, "", 12));
  for (const auto& c : cases) EXPECT_EQ(ask(c.client, c.path, {{"diameter", 5}}), c.expected) << c.path;
  // Still 12, so neither the refused update to 5 nor the refused deletes took effect.
  EXPECT_EQ(models::FindSensorGasSpring(mac).diameter, 12);
  EXPECT_EQ(ask("root-ui", "sensors/" + mac + "/gas_spring/show"), ok({{"diameter", 12}}));
}

}  // namespace
}  // namespace core::services
