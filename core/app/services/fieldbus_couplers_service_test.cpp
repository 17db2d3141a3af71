/*
 * Sends requests to the running service as different clients and compares the JSON replies, then
 * checks the stored coupler and the location messages that a change causes. SetUp starts the
 * service and makes one coupler in the hall and one in the yard. The two fixture objects are plain
 * copies that no request alters, so they keep the first name and location and serve as the base
 * for expected replies after an update or a refusal.
 */
#include "core/app/services/fieldbus_couplers_service.h"

#include <gtest/gtest.h>

#include "core/app/services/registry_test_support.h"

namespace core::services {
namespace {

using test::Json;

class FieldbusCouplersServiceTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal failure or a skip in the base set-up only leaves that function, so without this test
    // the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = FieldbusCouplersService(client());
    Start(*service_);
    first_ = models::test::MakeCoupler("6f1c2b3a-0000-4000-8000-000000000001", hall_.id);
    second_ = models::test::MakeCoupler("6f1c2b3a-0000-4000-8000-000000000002", yard_.id);
  }
  // The path carries the numeric id, not the identifier, which the service does not accept in this
  // place. Id 7 with "config/show" gives "fieldbus_couplers/7/config/show".
  static std::string path(const models::FieldbusCoupler& c, const std::string& action) {
    return "fieldbus_couplers/" + std::to_string(c.id) + "/" + action;
  }
  // Location and name are parameters because the coupler passed in still holds the old ones after
  // an update.
  static Json couplerJson(const models::FieldbusCoupler& c, uint64_t location, const std::string& name) {
    return {{"id", c.id}, {"identifier", c.identifier}, {"name", name}, {"locationID", location}};
  }

  std::shared_ptr<MQTTServiceMethods> service_;
  models::FieldbusCoupler first_, second_;
};

TEST_F(FieldbusCouplersServiceTest, ListShowMoveAndDelete) {
  auto list = ask("admin-ui", "fieldbus_couplers/show");
  ASSERT_EQ(list["status"], "ok") << list.dump();
  // The arrays are compared as a whole, so the order and the exact set of keys count too.
  EXPECT_EQ(list["body"]["fieldbusCouplers"], (Json{couplerJson(first_, hall_.id, first_.name),
                                                    couplerJson(second_, yard_.id, second_.name)}));
  EXPECT_EQ(ask("admin-ui", path(first_, "show"))["body"]["fieldbusCoupler"],
            couplerJson(first_, hall_.id, first_.name));

  // The watch starts before the update, so that the message of the move can be asked for as number
  // 1 and that of the delete as number 2.
  watchLocation(first_.identifier);
  // The key "x" belongs to no field; the update succeeds and the reply does not carry it.
  auto moved = ask("admin-ui", path(first_, "update"), {{"name", "Presse 3"}, {"locationID", yard_.id}, {"x", 1}});
  ASSERT_EQ(moved["status"], "ok") << moved.dump();
  EXPECT_EQ(moved["body"]["fieldbusCoupler"], couplerJson(first_, yard_.id, "Presse 3"));
  EXPECT_EQ(models::FindFieldbusCoupler(first_.identifier)->locationID, yard_.id);
  EXPECT_EQ(locationMessage(first_.identifier, 1), locationPayload(yard_.id));

  EXPECT_EQ(ask("admin-ui", path(first_, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  // A delete sends an empty payload, where the move sent the new location.
  EXPECT_EQ(locationMessage(first_.identifier, 2), "");
  EXPECT_FALSE(models::FindFieldbusCoupler(first_.identifier));
  EXPECT_EQ(ask("admin-ui", path(first_, "show"))["status"], "not_found");
  EXPECT_EQ(ask("admin-ui", "fieldbus_couplers/show")["body"]["fieldbusCouplers"],
            (Json{couplerJson(second_, yard_.id, second_.name)}));
}

TEST_F(FieldbusCouplersServiceTest, AnEmptyRegistryListsAnEmptyList) {
  // The rows are removed through the model, so this test does not depend on the delete request.
  ASSERT_TRUE(models::DeleteFieldbusCoupler(first_).ok());
  ASSERT_TRUE(models::DeleteFieldbusCoupler(second_).ok());
  // An empty array is not equal to null, so a list left unset in the reply would fail here.
  EXPECT_EQ(ask("admin-ui", "fieldbus_couplers/show")["body"]["fieldbusCouplers"], Json::array());
}

TEST_F(FieldbusCouplersServiceTest, RefusalsNameTheCouplerOrTheField) {
  struct Case {
    std::string path;
    Json body;
    std::string status;
    Json errors;
  };
  const std::string id = std::to_string(first_.id);
  // The first four rows fail at finding the coupler: "12abc" is not read as 12, and the text from
  // the path comes back in the error. The last three find it and fail on one field of the body.
  const Case cases[] = {
      {"fieldbus_couplers/" + first_.identifier + "/show", Json::object(), "not_found",
       "Could not find fieldbus coupler " + first_.identifier},
      {"fieldbus_couplers/12abc/update", Json::object(), "not_found", "Could not find fieldbus coupler 12abc"},
      {"fieldbus_couplers/999999/delete", Json::object(), "not_found", "Could not find fieldbus coupler 999999"},
      {"fieldbus_couplers/999999/config/show", Json::object(), "not_found",
       "Could not find fieldbus coupler 999999"},
      {path(first_, "update"), {{"locationID", hall_.id}}, "bad_request", {{"name", "cannot be blank"}}},
      {path(first_, "update"), {{"name", "x"}}, "bad_request", {{"locationID", "cannot be blank"}}},
      {path(first_, "update"), {{"name", "x"}, {"locationID", 999999}}, "bad_request",
       {{"locationID", "does not exist"}}},
  };
  for (const auto& c : cases) {
    auto reply = ask("admin-ui", c.path, c.body);
    EXPECT_EQ(reply["status"], c.status) << c.path << " " << reply.dump();
    // The errors are one text when the coupler is not found and an object keyed by field when a
    // value is refused. Comparing the whole object shows that the valid field is not reported.
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.path << " " << reply.dump();
  }
  auto wrongType = ask("admin-ui", path(first_, "update"), {{"name", 5}, {"locationID", hall_.id}});
  EXPECT_EQ(wrongType["status"], "bad_request");
  EXPECT_TRUE(wrongType["body"]["errors"].is_string()) << wrongType.dump();
  // Covers the refused updates above as well: neither "x" nor 5 has reached the stored name.
  EXPECT_EQ(models::FindFieldbusCoupler(first_.identifier)->name, first_.name);
}

TEST_F(FieldbusCouplersServiceTest, TheListAndConnectionFilesIgnoreLocationsButTheShowDoesNot) {
  // Both clients have the same role and differ only in location: the first has none, the second
  // has the hall.
  signIn("plain-ui", "default");
  signIn("hall-ui", "default", {hall_.id});
  EXPECT_EQ(ask("plain-ui", "fieldbus_couplers/show")["body"]["fieldbusCouplers"].size(), 2u);
  EXPECT_EQ(ask("plain-ui", path(second_, "config/show"))["status"], "ok");
  auto refused = ask("plain-ui", path(first_, "show"));
  EXPECT_EQ(refused["status"], "forbidden");
  EXPECT_EQ(refused["body"]["errors"], "Not authorized for coupler '" + first_.identifier + "'");
  EXPECT_EQ(ask("hall-ui", path(first_, "show"))["status"], "ok");
  EXPECT_EQ(ask("hall-ui", path(second_, "show"))["status"], "forbidden");

  // Changes belong to "super_admin" alone.
  for (const auto& action : {"update", "delete"}) {
    // The client has the coupler's location and the body is valid for an update, so the role alone
    // can cause the refusal.
    auto reply = ask("hall-ui", path(first_, action), {{"name", "x"}, {"locationID", hall_.id}});
    EXPECT_EQ(reply["status"], "forbidden") << action;
    EXPECT_EQ(reply["body"]["errors"], std::string("user cannot ") + action + " fieldbus_couplers");
  }
  EXPECT_TRUE(models::FindFieldbusCoupler(first_.identifier));
  // A client without a session gets "unauthorized", as distinct from "forbidden" for one that
  // lacks the right.
  EXPECT_EQ(ask("nobody-ui", "fieldbus_couplers/show")["status"], "unauthorized");
}

TEST_F(FieldbusCouplersServiceTest, TheConnectionFileNamesTheBridgeAndTheCoupler) {
  for (const std::string address : {"ssl://cloud.example.com:8883", ""}) {
    // The service is already running when the address changes, so the reply is right only if the
    // address is read at each request. The empty address must still appear as a key with an empty
    // text.
    config::Env.Cloud.Address = address;
    auto reply = ask("admin-ui", path(first_, "config/show"));
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    const auto& file = reply["body"]["connectionFile"];
    EXPECT_EQ(file.dump(), Json({{"cloudAddress", address}, {"deviceID", first_.identifier}}).dump());
  }
}

}  // namespace
}  // namespace core::services
