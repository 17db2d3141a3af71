/*
 * Drives the locations service through requests from named clients and checks the replies together
 * with what they leave in the database, the live gateway store, the key file and the log. The base
 * fixture starts the service with one factory and two locations, Hall and Yard; a second fixture
 * adds a key file for gateway registrations. Refusals are mostly tables of cases, followed by a
 * check that nothing was changed. Clients differ by role and by links: admin-ui needs no link,
 * while plain-ui is permitted only where a test links its user.
 */
#include "core/app/services/locations_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"
#include "core/app/models/db_test_support.h"
#include "core/app/services/site_services_test_support.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/cloud/testing/key_file_scene.h"

namespace core::services {
namespace {

using test::Json;

// Hall and Yard belong to the same factory, Works, which lets a test collide names within a
// factory or move a location out of it.
class LocationsServiceTest : public test::SiteApiTest {
 protected:
  void SetUp() override {
    SiteApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database and the client are used.
    if (IsSkipped() || HasFatalFailure()) return;
    startService(LocationsService);
    works_ = factory("Works");
    // Hall is made before Yard, and the list is ordered by id, so tests can expect Hall at index 0
    // and Yard at index 1.
    hall_ = location("Hall", works_.id);
    yard_ = location("Yard", works_.id);
  }
  void TearDown() override {
    // The live store is reached through free functions and does not belong to the fixture, so each
    // gateway announced by hello() gets an empty payload here to keep it out of later tests.
    for (const auto& g : hellos_) data_store::GatewayHelloReceived({.topic = "gateways/" + g, .payload = ""});
    SiteApiTest::TearDown();
  }

  // The gateway announces itself in the live store.
  void hello(const std::string& gateway) {
    data_store::GatewayHelloReceived({.topic = "gateways/" + gateway, .payload = R"({"Connected":"yes"})"});
    hellos_.push_back(gateway);
  }
  std::string locationPath(uint64_t id, const std::string& action) { return path("locations", id, action); }
  // Sorted, so that a comparison does not depend on the order of the list. Null gives an empty
  // vector just as [] does, so a test that cares about the difference checks for null first.
  static std::vector<std::string> identifiers(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["identifier"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  models::Factory works_;
  models::Location hall_, yard_;
  // Gateways announced during the test, kept for TearDown. A test that bypasses hello() has to
  // clean up after itself.
  std::vector<std::string> hellos_;
};

// Covers the three ways to a permission mark: by link for a plain user, by role for a super admin,
// and none for the role "admin" without links.
TEST_F(LocationsServiceTest, TheListMarksThePermittedLocations) {
  const auto annex = factory("Annex");
  const auto dock = location("Dock", annex.id);
  location("Store", annex.id);
  location("Shed", annex.id);
  link(plain_, yard_.id);
  link(plain_, dock.id);
  link(plain_, dock.id);  // a second link lists it once all the same

  auto reply = ask("plain-ui", "locations/show");
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& list = reply["body"]["locations"];
  // Two locations from the fixture and three from this test. Had the doubled link to Dock
  // multiplied its row, there would be six.
  ASSERT_EQ(list.size(), 5u) << reply.dump();
  // The keys are compared as a sequence, so their order in the reply counts too.
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "name", "factoryID", "permitted", "factoryName"}));
  EXPECT_EQ(list[1], (Json{{"id", yard_.id}, {"name", "Yard"}, {"factoryID", works_.id}, {"permitted", true},
                           {"factoryName", "Works"}}));
  std::vector<std::string> permitted;
  for (const auto& l : list)
    if (l["permitted"] == true) permitted.push_back(l["name"]);
  EXPECT_EQ(permitted, (std::vector<std::string>{"Yard", "Dock"}));

  // This user has no links at all; the marks come from the role alone.
  for (const auto& l : ask("admin-ui", "locations/show")["body"]["locations"]) EXPECT_EQ(l["permitted"], true);
  auto manager = makeUser("manager@example.com", "password1", "admin");
  makeSession(manager, "manager-ui");
  // The role "admin" may read the list, yet without a link no location is marked for it.
  for (const auto& l : ask("manager-ui", "locations/show")["body"]["locations"]) EXPECT_EQ(l["permitted"], false);

  // The OPC UA server reads an installation without locations as null.
  exec(R"(DELETE FROM "factories")");
  // Deleting the factories takes their locations with them, which is what empties the list.
  EXPECT_EQ(ask("plain-ui", "locations/show"), (Json{{"status", "ok"}, {"body", {{"locations", nullptr}}}}));
}

// The permission is only a mark on this route: plain-ui is linked to Hall alone but still gets
// Yard, with false, instead of a refusal.
TEST_F(LocationsServiceTest, ALocationIsShownPermittedOrNot) {
  link(plain_, hall_.id);
  EXPECT_EQ(ask("plain-ui", locationPath(hall_.id, "show"))["body"]["location"],
            (Json{{"id", hall_.id}, {"name", "Hall"}, {"factoryID", works_.id}, {"permitted", true},
                  {"factoryName", "Works"}}));
  EXPECT_EQ(ask("plain-ui", locationPath(yard_.id, "show"))["body"]["location"]["permitted"], false);
  EXPECT_EQ(ask("admin-ui", locationPath(yard_.id, "show"))["body"]["location"]["permitted"], true);
}

// A move to another factory, a deletion that takes the user links along, and the deletions refused
// because of devices.
TEST_F(LocationsServiceTest, UpdateAndDelete) {
  const auto annex = factory("Annex");
  location("Dock", annex.id);
  auto moved = ask("admin-ui", locationPath(hall_.id, "update"), {{"name", "Main hall"}, {"factoryID", annex.id}});
  ASSERT_EQ(moved["status"], "ok") << moved.dump();
  // An update answers with the bare record. The factory's name and the permission mark belong to
  // the list and show replies, and the exact comparison would fail if they appeared here.
  EXPECT_EQ(moved["body"]["location"], (Json{{"id", hall_.id}, {"name", "Main hall"}, {"factoryID", annex.id}}));
  EXPECT_EQ(models::FindLocation(hall_.id)->factoryID, annex.id);

  link(plain_, yard_.id);
  // The link made just before does not block the deletion; only gateways and couplers do.
  EXPECT_EQ(ask("admin-ui", locationPath(yard_.id, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_FALSE(models::FindLocation(yard_.id));
  // The whole table can be checked because this test made a single link.
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "user_locations")").empty());

  // A location holding a gateway or only a coupler stays.
  const auto coupled = location("Coupled", works_.id);
  coupler("c0ffee00-0000-4000-8000-000000000001", coupled.id);
  // Hall has only a gateway and the other location only a coupler, so each kind of device is shown
  // to block by itself.
  gateway("aa-bb-cc-dd-ee-01", hall_.id);
  for (const auto& l : {coupled, hall_}) {
    EXPECT_EQ(ask("admin-ui", locationPath(l.id, "delete")),
              (Json{{"status", "not_deletable"}, {"body", {{"errors", "Cannot delete location with assigned devices"}}}}))
        << l.name;
    EXPECT_TRUE(models::FindLocation(l.id)) << l.name;
  }
}

// Each case expects either one text for the whole request or an object keyed by field, depending
// on whether the request or a value in it was refused.
TEST_F(LocationsServiceTest, RefusalsNameTheFieldOrTheLocation) {
  // Takes the name within the factory, so that renaming Hall to Dock below collides.
  location("Dock", works_.id);
  struct Case {
    std::string client;
    std::string path;
    Json body;
    std::string status;
    Json errors;
  };
  const std::string update = locationPath(hall_.id, "update");
  // The id must be a whole number in full: "12abc" is not read as 12, nor "1.0" as 1, and the
  // message repeats the path's text as it came. The last forbidden cases differ in cause: plain-ui
  // has the right to list gateways and couplers but no link to Hall.
  const Case cases[] = {
      {"admin-ui", "locations/12abc/show", {}, "not_found", "Could not find location 12abc"},
      {"admin-ui", "locations//show", {}, "not_found", "Could not find location "},
      {"admin-ui", "locations/999999/delete", {}, "not_found", "Could not find location 999999"},
      {"admin-ui", "locations/x/gateways/show", {}, "not_found", "Could not find location x"},
      {"admin-ui", "locations/1.0/fieldbus_couplers/create", {{"name", "C"}}, "not_found",
       "Could not find location 1.0"},
      {"admin-ui", update, {{"name", "Hall"}}, "bad_request", {{"factoryID", "cannot be blank"}}},
      {"admin-ui", update, {{"name", "Dock"}, {"factoryID", works_.id}}, "bad_request", {{"name", "is already taken"}}},
      {"admin-ui", update, {{"name", "Hall"}, {"factoryID", 999999}}, "bad_request", {{"factoryID", "does not exist"}}},
      {"admin-ui", update, {{"factoryID", works_.id}}, "bad_request", {{"name", "cannot be blank"}}},
      {"admin-ui", update, {{"name", "Hall"}, {"factoryID", "1"}}, "bad_request",
       "'factoryID' is string, not an unsigned integer"},
      {"admin-ui", locationPath(hall_.id, "fieldbus_couplers/create"), {}, "bad_request",
       {{"name", "cannot be blank"}}},
      {"plain-ui", update, {{"name", "Hall"}, {"factoryID", works_.id}}, "forbidden", "user cannot update locations"},
      {"plain-ui", locationPath(hall_.id, "delete"), {}, "forbidden", "user cannot delete locations"},
      {"plain-ui", locationPath(hall_.id, "fieldbus_couplers/create"), {{"name", "C"}}, "forbidden",
       "user cannot create fieldbus_couplers"},
      {"plain-ui", locationPath(hall_.id, "gateways/show"), {}, "forbidden", "user not authorized for location 'Hall'"},
      {"plain-ui", locationPath(hall_.id, "fieldbus_couplers/show"), {}, "forbidden",
       "user not authorized for location 'Hall'"},
      {"nobody", "locations/show", {}, "unauthorized", "No active session found"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.client, c.path, c.body);
    EXPECT_EQ(reply["status"], c.status) << c.path << " " << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.path << " " << reply.dump();
  }
  // Several refused updates carried other values, so the name would show one that was saved in
  // spite of its refusal.
  EXPECT_EQ(models::FindLocation(hall_.id)->name, "Hall");
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "fieldbus_couplers")").empty());
}

// A factory id past what an id holds names that field alone, in the
// requester's language; one within it but past any factory does not exist,
// and the name is not compared against a factory that is not there.
TEST_F(LocationsServiceTest, AFactoryIdOutOfRangeIsRefusedNamingThatFieldAlone) {
  // The fourth argument is the user's language, which one case below needs for its German message.
  makeSession(makeUser("de@example.com", "password1", "super_admin", "de"), "de-ui");
  const std::string update = locationPath(hall_.id, "update");
  const Json outOfRange = {{"factoryID", "must be a whole number from 0 to 9223372036854775807"}};
  struct Case {
    const char* client;
    // Held as text because 2^64 and above do not fit an integer type and would already be changed
    // before being sent.
    const char* factoryID;  // JSON
    Json errors;
  };
  // The limit is tested from both sides: 9223372036854775808 is out of range, while
  // 9223372036854775807 is a possible id that merely belongs to no factory. The same goes for
  // 1099511627776, which is 2^40.
  const Case cases[] = {
      {"admin-ui", "9223372036854775808", outOfRange},  // 2^63
      {"admin-ui", "18446744073709551615", outOfRange},
      {"admin-ui", "18446744073709551616", outOfRange},  // 2^64
      {"admin-ui", "-1", outOfRange},
      {"admin-ui", "1e300", outOfRange},
      {"de-ui", "-1", {{"factoryID", "muss eine ganze Zahl von 0 bis 9223372036854775807 sein"}}},
      {"admin-ui", "9223372036854775807", {{"factoryID", "does not exist"}}},
      {"admin-ui", "1099511627776", {{"factoryID", "does not exist"}}},  // past the column's 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factoryID);
    // The number is pasted into the JSON unchanged; for "-1" the request reads
    // {"body":{"name":"Hall","factoryID":-1}}.
    auto reply = askRaw(c.client, update, std::string(R"({"body":{"name":"Hall","factoryID":)") + c.factoryID + "}}");
    // Comparing the whole reply proves that no second error, such as one for the name, stands
    // beside the factory's.
    EXPECT_EQ(reply, (Json{{"status", "bad_request"}, {"body", {{"errors", c.errors}}}}));
  }
  EXPECT_EQ(models::FindLocation(hall_.id)->factoryID, works_.id);
}

// Follows one location's list through its filters: first by connection, then by the device a
// gateway relays.
TEST_F(LocationsServiceTest, GatewaysOfALocationByConnection) {
  const std::string gateways = locationPath(hall_.id, "gateways/show");
  // Without a filter an empty location gives [], in contrast to the null of a filter that keeps
  // nothing.
  EXPECT_EQ(ask("admin-ui", gateways), (Json{{"status", "ok"}, {"body", {{"gateways", Json::array()}}}}));

  const auto north = gateway("gw-north", hall_.id);
  gateway("gw-south", hall_.id);
  gateway("gw-yard", yard_.id);
  link(plain_, hall_.id);
  auto all = ask("plain-ui", gateways);
  ASSERT_EQ(all["status"], "ok") << all.dump();
  EXPECT_EQ(all["body"]["gateways"][0], Json::parse(models::ToJson(north)));  // no key in sight
  EXPECT_FALSE(all["body"]["gateways"][0].contains("psk"));
  EXPECT_EQ(identifiers(all["body"]["gateways"]), (std::vector<std::string>{"gw-north", "gw-south"}));

  // Nothing connected: the filter keeps none, which is null.
  EXPECT_TRUE(ask("plain-ui", gateways, {{"excludeDisconnected", true}})["body"]["gateways"].is_null());
  hello("gw-south");
  // Connected but in Yard, so it must never turn up in Hall's list.
  hello("gw-yard");
  const std::string device = core::test::UniqueName("device");
  // At first only Yard's gateway relays the device, so filtering Hall by it has to give null.
  data_store::PutRelayGateway(device, "gw-yard", -40);
  struct Case {
    Json body;
    Json expected;  // identifiers, or null
  };
  // Each filter counts only with its proper type: the text "true" and the number 7 are ignored and
  // leave both gateways in. An empty device name still drops gw-north, which is not connected.
  const Case cases[] = {
      {{{"excludeDisconnected", true}}, Json{"gw-south"}},
      {{{"excludeDisconnected", "true"}}, Json{"gw-north", "gw-south"}},  // a boolean only
      {{{"excludeDisconnected", false}}, Json{"gw-north", "gw-south"}},
      {{{"device", ""}}, Json{"gw-south"}},                               // a device alone filters too
      {{{"device", 7}}, Json{"gw-north", "gw-south"}},                    // text only
      {{{"device", device}}, nullptr},                                    // relayed elsewhere only
  };
  for (const auto& c : cases) {
    auto list = ask("plain-ui", gateways, c.body)["body"]["gateways"];
    // Null is checked on its own, because identifiers() would turn it into an empty list and hide
    // the difference.
    if (c.expected.is_null()) {
      EXPECT_TRUE(list.is_null()) << c.body.dump() << " " << list.dump();
    } else {
      EXPECT_EQ(Json(identifiers(list)), c.expected) << c.body.dump();
    }
  }

  // Relayed here too: the connected relays of this location count; a
  // disconnected relay and a stale relay record do not.
  data_store::PutRelayGateway(device, "gw-south", -50);
  // This gateway never said hello, so its relay record must not bring it into the list.
  data_store::PutRelayGateway(device, "gw-north", -50);
  EXPECT_EQ(Json(identifiers(ask("plain-ui", gateways, {{"device", device}})["body"]["gateways"])), Json{"gw-south"});
  // The same pair is recorded again with a time eleven minutes back, which is old enough to be
  // ignored. No other connected gateway in Hall relays the device, so the result is null.
  data_store::PutRelayGateway(device, "gw-south", -50, std::chrono::system_clock::now() - std::chrono::minutes(11));
  EXPECT_TRUE(ask("plain-ui", gateways, {{"device", device}})["body"]["gateways"].is_null());
}

TEST_F(LocationsServiceTest, CouplersAreRegisteredWithAFreshIdentifier) {
  // Ends in a slash so that "show" and "create" can be appended.
  const std::string couplers = locationPath(hall_.id, "fieldbus_couplers/");
  EXPECT_EQ(ask("admin-ui", couplers + "show"), (Json{{"status", "ok"}, {"body", {{"fieldbusCouplers", Json::array()}}}}));

  // The identifier sent here must be ignored without an error; the pattern below would not match
  // it.
  auto first = ask("admin-ui", couplers + "create", {{"name", "Press 1"}, {"identifier", "chosen-by-client"}});
  ASSERT_EQ(first["status"], "ok") << first.dump();
  const auto& made = first["body"]["fieldbusCoupler"];
  EXPECT_EQ(keysOf(made), (std::vector<std::string>{"id", "identifier", "name", "locationID"}));
  const std::string identifier = made["identifier"];
  // The form of a random UUID: the third group starts with the version digit 4, the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << identifier;
  EXPECT_EQ(made["name"], "Press 1");
  EXPECT_EQ(made["locationID"], hall_.id);
  // Depends on the broadcast that follows the saved coupler.
  EXPECT_TRUE(locationIs(identifier, locationPayload(hall_.id)));

  // Names need not be unique.
  auto second = ask("admin-ui", couplers + "create", {{"name", "Press 1"}});
  ASSERT_EQ(second["status"], "ok") << second.dump();
  EXPECT_NE(second["body"]["fieldbusCoupler"]["identifier"], identifier);

  link(plain_, hall_.id);
  auto listed = ask("plain-ui", couplers + "show")["body"]["fieldbusCouplers"];
  ASSERT_EQ(listed.size(), 2u);
  // The list entry has to equal the create reply, and the earlier coupler comes first.
  EXPECT_EQ(listed[0], made);
  EXPECT_EQ(models::test::Column(R"(SELECT "identifier" FROM "fieldbus_couplers" WHERE "id" = $1)",
                                 {std::to_string(made["id"].get<uint64_t>())}),
            (std::vector<std::string>{identifier}));
  // The link to Hall gives no access to the couplers of Yard.
  EXPECT_EQ(ask("plain-ui", locationPath(yard_.id, "fieldbus_couplers/show"))["status"], "forbidden");
}

// A key file made from the (empty) registry, and the Docker engine's
// stand-in listing the broker container.
class GatewayRegistrationTest : public LocationsServiceTest {
 protected:
  void SetUp() override {
    LocationsServiceTest::SetUp();
    // The base SetUp may have been skipped, and then there is no database from which to build a
    // key file.
    if (IsSkipped() || HasFatalFailure()) return;
    keys_ = std::make_unique<cloud::test::KeyFileScene>();
    ASSERT_TRUE(keys_->Start().ok());
    // The configuration is global, so the address is set to a known value before each test; a test
    // that wants one sets it itself.
    config::Env.Cloud.Address = "";
    ASSERT_TRUE(cloud::RepairPSKFile().ok());
  }

  // Always registers in Hall as admin-ui, so tests vary only the identifier and the name.
  Json registerGateway(const std::string& identifier, const std::string& name = "North") {
    return ask("admin-ui", locationPath(hall_.id, "gateways/create"), {{"name", name}, {"identifier", identifier}});
  }
  void TearDown() override {
    keys_.reset();  // gives the working folder back before the fixture removes it
    LocationsServiceTest::TearDown();
  }
  std::string keyFile() const { return keys_->KeyFile(); }

  // A pointer, so that TearDown can end the scene before the base fixture's own TearDown; a plain
  // member would live until the destructor.
  std::unique_ptr<cloud::test::KeyFileScene> keys_;
};

TEST_F(GatewayRegistrationTest, AGatewayGetsAKeyAConnectionFileAndItsLocation) {
  config::Env.Cloud.Address = "cloud.example.com:8883";
  const std::string identifier = core::test::UniqueName("gw");
  // Taken after SetUp, whose own work may already have caused reloads, so that the registration's
  // single reload can be told apart.
  const auto reloads = keys_->Reloads();
  auto reply = registerGateway(identifier);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto stored = models::FindGateway(identifier);
  ASSERT_TRUE(stored);
  // 64 hex digits are a key of 32 bytes.
  EXPECT_TRUE(std::regex_match(stored->psk, std::regex("[0-9a-f]{64}"))) << stored->psk;
  // The exact comparison also shows that the key is not in the gateway's part of the reply.
  EXPECT_EQ(reply["body"]["gateway"], (Json{{"id", stored->id}, {"identifier", identifier}, {"name", "North"},
                                            {"isRepeater", false}, {"locationID", hall_.id}}));
  // Compared as text, so the order of the keys in the connection file is checked along with their
  // values.
  EXPECT_EQ(reply["body"]["connectionFile"].dump(),
            Json({{"mode", "slim"}, {"cloudAddress", "cloud.example.com:8883"}, {"gatewayID", identifier},
                  {"locationID", hall_.id}, {"psk", stored->psk}})
                .dump());
  // One line for each gateway, the identifier and key joined by a colon. The key must be the one
  // in the row, since the broker reads this file and the connection file repeats the same key.
  EXPECT_EQ(keyFile(), identifier + ":" + stored->psk + "\n");
  EXPECT_EQ(keys_->Reloads(), reloads + 1);  // the broker rereads the file
  EXPECT_TRUE(locationIs(identifier, locationPayload(hall_.id)));
  EXPECT_EQ(data_store::GatewayLocation(identifier), hall_.id);
  EXPECT_TRUE(data_store::GatewayExists(identifier));

  // Without a cloud address the connection file has no such key.
  config::Env.Cloud.Address = "";
  auto second = registerGateway(identifier + "-2");
  ASSERT_EQ(second["status"], "ok") << second.dump();
  // The key is left out altogether instead of being sent as an empty text.
  EXPECT_FALSE(second["body"]["connectionFile"].contains("cloudAddress"));
  EXPECT_EQ(second["body"]["connectionFile"]["gatewayID"], identifier + "-2");
}

// Upper-case letters become lower-case and colons become hyphens before anything is checked or
// stored, so the key file, the row and the connection file share one spelling.
TEST_F(GatewayRegistrationTest, IdentifiersAreSanitisedAndChecked) {
  auto made = registerGateway("AA:BB:CC:DD:EE:FF");
  ASSERT_EQ(made["status"], "ok") << made.dump();
  EXPECT_EQ(made["body"]["gateway"]["identifier"], "aa-bb-cc-dd-ee-ff");
  EXPECT_EQ(made["body"]["connectionFile"]["gatewayID"], "aa-bb-cc-dd-ee-ff");
  // Kept for comparison after the refusals, none of which may alter the file.
  const std::string keys = keyFile();
  EXPECT_TRUE(keys.starts_with("aa-bb-cc-dd-ee-ff:")) << keys;

  struct Case {
    std::string client;
    Json body;
    std::string status;
    Json errors;
  };
  // The second case, "Aa:bb:cc:dd:ee:ff", is taken only once it has been rewritten, which shows
  // that uniqueness is checked on the rewritten form. The long one has 64 characters, one past the
  // limit. A number as identifier fails while the body is decoded and so gives one text, not an
  // error by field.
  const Case cases[] = {
      {"admin-ui", {{"name", "Again"}, {"identifier", "aa-bb-cc-dd-ee-ff"}}, "bad_request",
       {{"identifier", "is already taken"}}},
      {"admin-ui", {{"name", "Again"}, {"identifier", "Aa:bb:cc:dd:ee:ff"}}, "bad_request",
       {{"identifier", "is already taken"}}},
      {"admin-ui", {{"name", "Local"}, {"identifier", "local"}}, "bad_request", {{"identifier", "has an invalid format"}}},
      {"admin-ui", {{"name", "Slash"}, {"identifier", "gw/1"}}, "bad_request", {{"identifier", "has an invalid format"}}},
      {"admin-ui", {{"name", "Plus"}, {"identifier", "gw+1"}}, "bad_request", {{"identifier", "has an invalid format"}}},
      {"admin-ui", {{"identifier", "gw-nameless"}}, "bad_request", {{"name", "cannot be blank"}}},
      {"admin-ui", {{"name", "Blank"}}, "bad_request", {{"identifier", "cannot be blank"}}},
      {"admin-ui", {{"name", "Long"}, {"identifier", std::string(64, 'a')}}, "bad_request",
       {{"identifier", "the length must be between 1 and 63"}}},
      {"admin-ui", {{"name", "Typed"}, {"identifier", 7}}, "bad_request", "'identifier' is number, not a string"},
      {"plain-ui", {{"name", "Mine"}, {"identifier", "gw-mine"}}, "forbidden", "user cannot create gateways"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.client, locationPath(hall_.id, "gateways/create"), c.body);
    EXPECT_EQ(reply["status"], c.status) << c.body.dump() << " " << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.body.dump() << " " << reply.dump();
  }
  EXPECT_EQ(keyFile(), keys);  // no refused gateway got a key
  EXPECT_EQ(models::test::Column(R"(SELECT "identifier" FROM "gateways")"),
            (std::vector<std::string>{"aa-bb-cc-dd-ee-ff"}));
}

// Sends four registrations of one identifier together. Whichever gets the lock first wins, and the
// others must then see its row during validation.
TEST_F(GatewayRegistrationTest, OneIdentifierRegisteredAtOnceTwiceGetsOneKey) {
  const std::string identifier = core::test::UniqueName("gw");
  std::vector<Request> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back({"admin-ui", locationPath(hall_.id, "gateways/create"),
                        {{"name", "Twin " + std::to_string(i)}, {"identifier", identifier}}});
  }
  std::size_t made = 0;
  for (const auto& reply : askAll(requests)) {
    if (reply["status"] == "ok") {
      ++made;
    } else {
      // The losers must be refused as duplicates; a server error would mean that two had passed
      // the check and met only at the database.
      EXPECT_EQ(reply["body"]["errors"], (Json{{"identifier", "is already taken"}})) << reply.dump();
    }
  }
  EXPECT_EQ(made, 1u);
  // A single line whose key matches the row: no loser added a second key or replaced the winner's.
  EXPECT_EQ(keyFile(), identifier + ":" + models::FindGateway(identifier)->psk + "\n");
}

TEST_F(GatewayRegistrationTest, AFailedRegistrationLeavesNoKeyBehind) {
  // The insert fails after the key was made.
  exec(R"(CREATE OR REPLACE FUNCTION refuse_doomed_gateway() RETURNS trigger AS $$
          BEGIN RAISE EXCEPTION 'refused by the test'; END $$ LANGUAGE plpgsql)");
  // The condition on the name lets other gateways through, so one can be registered normally in
  // the same test.
  exec(R"(CREATE TRIGGER refuse_doomed BEFORE INSERT ON "gateways"
          FOR EACH ROW WHEN (NEW."name" = 'doomed') EXECUTE FUNCTION refuse_doomed_gateway())");
  // Puts a line in the key file that has to survive, so that removing the failed gateway's key
  // cannot pass by emptying the file.
  ASSERT_EQ(registerGateway("gw-kept", "kept")["status"], "ok");
  const std::string keys = keyFile();
  auto refused = registerGateway("gw-doomed", "doomed");
  EXPECT_EQ(refused["status"], "server_error");
  EXPECT_EQ(refused["body"]["errors"], "Error saving gateway") << refused.dump();
  EXPECT_TRUE(Logged("Error saving gateway: "));
  // The key was added before the insert failed, so an unchanged file shows that it was taken out
  // again.
  EXPECT_EQ(keyFile(), keys);
  EXPECT_FALSE(models::FindGateway("gw-doomed"));
  // Zero stands for no known location: the live store is filled only after a successful save.
  EXPECT_EQ(data_store::GatewayLocation("gw-doomed"), 0u);

  // Without the key file nothing is registered.
  std::filesystem::remove(cloud::kGatewayPSKFile);
  // The key comes before the row, so a failure there ends the registration with nothing to undo in
  // the database.
  auto keyless = registerGateway("gw-keyless");
  EXPECT_EQ(keyless["status"], "server_error");
  EXPECT_EQ(keyless["body"]["errors"], "Error creating gateway PSK") << keyless.dump();
  EXPECT_TRUE(Logged("Error creating gateway PSK: "));
  EXPECT_FALSE(models::FindGateway("gw-keyless"));
}

}  // namespace
}  // namespace core::services
