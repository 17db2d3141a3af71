// Site records against the real database: validation tables, deletion rules
// and cascades, look-ups, recent gateways and factory images.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/recent_gateways.h"
#include "core/app/models/site_test_support.h"

namespace core::models::test {
namespace {

using Errors = std::map<std::string, std::string>;
using SiteTest = DbTest;

// Each case is a record built in memory and never saved, so the cases cannot influence one
// another. Id 0 stands for a new record.
TEST_F(SiteTest, FactoryValidation) {
  Factory taken = MakeFactory("Werk Nord");
  struct Case {
    std::string name;
    uint64_t id;
    Errors want;
  };
  // The first two cases sit on either side of the upper bound: 256 bytes pass, 257 fail. The last
  // two differ only in the id, which decides whether the row found counts as the record itself.
  for (const auto& c : std::vector<Case>{
           {std::string(256, 'f'), 0, {}},
           {std::string(257, 'f'), 0, {{"name", "validation_length_out_of_range"}}},
           {"", 0, {{"name", "validation_required"}}},
           {"Werk Nord", 0, {{"name", "validation_uniqueness"}}},
           {"Werk Nord", taken.id, {}},  // keeps its own name
       }) {
    Factory f{.id = c.id, .name = c.name};
    EXPECT_EQ(CodesOf(f.Validate()), c.want) << c.name.size() << " " << c.id;
  }
  // Renaming a stored record onto another's name fails as well: the row found has the id of the
  // first factory, not this one's.
  Factory other = MakeFactory("Werk Süd");
  other.name = "Werk Nord";
  EXPECT_EQ(CodesOf(other.Validate()), (Errors{{"name", "validation_uniqueness"}}));
  // The error carries its bounds as parameters, so that a message can name them; the code alone
  // would not show that they are right.
  auto length = std::get<i18n::CodedError>(Factory{.name = std::string(257, 'f')}.Validate().at("name"));
  EXPECT_EQ(length.params, (i18n::Sub{{"min", "1"}, {"max", "256"}}));
}

// Uniqueness of a location's name is tied to its factory, so the same name is tried in both
// factories, and once under the stored location's own id.
TEST_F(SiteTest, LocationValidation) {
  Factory a = MakeFactory("A"), b = MakeFactory("B");
  Location hall = MakeLocation("Halle 1", a.id);
  struct Case {
    std::string name;
    uint64_t factory;
    uint64_t id;
    Errors want;
  };
  // The case without name and factory expects both errors at once: a failed field does not stop
  // the check of the next. With factory 999 only the missing factory is reported, as the name is
  // not compared then.
  for (const auto& c : std::vector<Case>{
           {"Halle 1", b.id, 0, {}},  // another factory may share the name
           {"Halle 1", a.id, 0, {{"name", "validation_uniqueness"}}},
           {"Halle 1", a.id, hall.id, {}},
           {"", 0, 0, {{"name", "validation_required"}, {"factoryID", "validation_required"}}},
           {"Halle 2", 999, 0, {{"factoryID", "validation_missing"}}},
           {std::string(257, 'l'), a.id, 0, {{"name", "validation_length_out_of_range"}}},
       }) {
    Location l{.id = c.id, .name = c.name, .factoryID = c.factory};
    EXPECT_EQ(CodesOf(l.Validate()), c.want) << c.name << " " << c.factory;
  }
}

// Gateways and couplers share their rules, so one table of cases runs through both validators. The
// stored identifiers gw-1 and gw-2 stay out of the table, because each is taken for one kind of
// record only.
TEST_F(SiteTest, GatewayAndCouplerValidation) {
  Location hall = MakeLocation("Halle", MakeFactory("F").id);
  Gateway taken = MakeGateway("gw-1", hall.id);
  FieldbusCoupler coupler{.identifier = "gw-2", .name = "C", .locationID = hall.id};
  ASSERT_TRUE(SaveFieldbusCoupler(coupler).ok());
  struct Case {
    std::string identifier;
    std::string name;
    uint64_t location;
    Errors gateway;  // the coupler's errors are the same with uniqueness among couplers
  };
  // 1 + 62 = 63 bytes, the longest identifier allowed. With one more letter it has 64 and yields
  // the length error alone, since the format check leaves a field that already has an error.
  const std::string id63 = "a" + std::string(62, 'b');
  for (const auto& c : std::vector<Case>{
           {id63, "G", hall.id, {}},
           {id63 + "c", "G", hall.id, {{"identifier", "validation_length_out_of_range"}}},
           {"", "", 0,
            {{"identifier", "validation_required"}, {"name", "validation_required"},
             {"locationID", "validation_required"}}},
           {"gw-9", std::string(257, 'n'), 4242,
            {{"name", "validation_length_out_of_range"}, {"locationID", "validation_missing"}}},
           {"aa-bb-cc-dd-ee-ff", "G", hall.id, {}},
           {"0_gw", "G", hall.id, {}},
           {"Gw-1", "G", hall.id, {{"identifier", "validation_format"}}},
           {"aa:bb", "G", hall.id, {{"identifier", "validation_format"}}},
           {"-gw", "G", hall.id, {{"identifier", "validation_format"}}},
           {"gw/+/#", "G", hall.id, {{"identifier", "validation_format"}}},
           {"gw 1", "G", hall.id, {{"identifier", "validation_format"}}},
           {"local", "G", hall.id, {{"identifier", "validation_format"}}},
           {"vellit", "G", hall.id, {{"identifier", "validation_format"}}},
           {"proxy", "G", hall.id, {{"identifier", "validation_format"}}},
           {"core_services", "G", hall.id, {{"identifier", "validation_format"}}},
           {"core_proxy", "G", hall.id, {{"identifier", "validation_format"}}},
           {"core_successor", "G", hall.id, {{"identifier", "validation_format"}}},
           {"opcua", "G", hall.id, {{"identifier", "validation_format"}}},
       }) {
    Gateway g{.identifier = c.identifier, .name = c.name, .locationID = c.location};
    EXPECT_EQ(CodesOf(g.Validate()), c.gateway) << c.identifier;
    FieldbusCoupler fc{.identifier = c.identifier, .name = c.name, .locationID = c.location};
    EXPECT_EQ(CodesOf(fc.Validate()), c.gateway) << c.identifier;
  }
  // Uniqueness within each table only.
  EXPECT_EQ(CodesOf(Gateway{.identifier = "gw-1", .name = "G", .locationID = hall.id}.Validate()),
            (Errors{{"identifier", "validation_uniqueness"}}));
  // Under the stored row's own id the identifier is no duplicate, so a gateway can be saved again
  // unchanged.
  EXPECT_TRUE((Gateway{.id = taken.id, .identifier = "gw-1", .name = "G", .locationID = hall.id}.Validate().empty()));
  EXPECT_TRUE((FieldbusCoupler{.identifier = "gw-1", .name = "C", .locationID = hall.id}.Validate().empty()));
  EXPECT_EQ(CodesOf(FieldbusCoupler{.identifier = "gw-2", .name = "C", .locationID = hall.id}.Validate()),
            (Errors{{"identifier", "validation_uniqueness"}}));
  // The identifier gw-2 belongs to a coupler, which does not keep a gateway from using it.
  EXPECT_TRUE((Gateway{.identifier = "gw-2", .name = "G", .locationID = hall.id}.Validate().empty()));
}

// A gateway logs in to the broker under its identifier: one named after a
// broker account would act with that account's rights.
TEST_F(SiteTest, NoGatewayOrCouplerTakesABrokerAccountsName) {
  // The location exists and the name is filled in, so the identifier is the only field that can
  // fail below.
  Location hall = MakeLocation("Hall", MakeFactory("F").id);
  std::ifstream accounts(std::filesystem::path(KYV_REPO_ROOT) / "deploy/mosquitto/passwords.template");
  // Without this stop an unreadable template would give no lines, and the loop would check
  // nothing.
  ASSERT_TRUE(accounts);
  int names = 0;
  for (std::string line; std::getline(accounts, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The account is the text before the first colon; a line without a colon is taken whole.
    const std::string account = line.substr(0, line.find(':'));
    ++names;
    EXPECT_EQ(CodesOf(Gateway{.identifier = account, .name = "G", .locationID = hall.id}.Validate()),
              (Errors{{"identifier", "validation_format"}}))
        << account;
    EXPECT_EQ(CodesOf(FieldbusCoupler{.identifier = account, .name = "C", .locationID = hall.id}.Validate()),
              (Errors{{"identifier", "validation_format"}}))
        << account;
  }
  // A template holding only comments and blank lines must fail the test, or no account would have
  // been compared.
  EXPECT_GT(names, 0);
}

TEST_F(SiteTest, DeletionRulesAndCascades) {
  Factory empty = MakeFactory("Empty");
  // A factory without locations has nothing that could object, so it is deletable.
  EXPECT_TRUE(empty.Deletable());

  Factory f = MakeFactory("F");
  Location withCoupler = MakeLocation("L1", f.id);
  FieldbusCoupler c{.identifier = "fc-1", .name = "C", .locationID = withCoupler.id};
  ASSERT_TRUE(SaveFieldbusCoupler(c).ok());
  // The coupler blocks its location, and through the location the factory, although there is no
  // gateway in either.
  EXPECT_FALSE(withCoupler.Deletable());
  EXPECT_FALSE(f.Deletable());

  // One location with a gateway is enough to keep the factory, even though its other location is
  // deletable by itself.
  Factory g = MakeFactory("G");
  Location withGateway = MakeLocation("L2", g.id);
  Location bare = MakeLocation("L3", g.id);
  MakeGateway("gw-1", withGateway.id);
  EXPECT_TRUE(bare.Deletable());
  EXPECT_FALSE(withGateway.Deletable());
  EXPECT_FALSE(g.Deletable());

  // Deleting a deletable factory takes its locations and their assignments.
  Factory h = MakeFactory("H");
  Location l = MakeLocation("L4", h.id);
  ASSERT_TRUE(
      DB().Exec(R"(INSERT INTO "users" ("email", "hashed_password", "role") VALUES ('u@x.de', 'x', 'default'))").ok());
  // Links every user in the table to the location, so the insert needs no user id from the
  // statement before.
  ASSERT_TRUE(DB().Exec(R"(INSERT INTO "user_locations" ("location_id", "user_id", "created_at", "updated_at")
                          SELECT $1, "id", now(), now() FROM "users")",
                        {std::to_string(l.id)})
                  .ok());
  // User links are not devices: the location still counts as empty and its factory as deletable.
  ASSERT_TRUE(h.Deletable());
  // Plain SQL is used in place of DeleteFactory, so what follows shows that the database itself
  // removes the dependent rows.
  ASSERT_TRUE(DB().Exec(R"(DELETE FROM "factories" WHERE "id" = $1)", {std::to_string(h.id)}).ok());
  EXPECT_FALSE(FindLocation(l.id).has_value());
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "user_locations")"), std::vector<std::string>{"0"});
  // A location with a coupler cannot go: its NOT NULL location cannot be set to NULL.
  EXPECT_FALSE(DB().Exec(R"(DELETE FROM "factories" WHERE "id" = $1)", {std::to_string(f.id)}).ok());
}

// A change of a record whose row an administrator deleted meanwhile stores
// nothing: the deletion stays done.
TEST_F(SiteTest, AChangeAfterTheDeletionStoresNothing) {
  Factory f = MakeFactory("F");
  Location hall = MakeLocation("Halle", f.id);
  Factory gone = MakeFactory("Gone");
  // This location belongs to the factory that stays. Inside the other one it would already vanish
  // with the first case, and its own deletion would prove nothing.
  Location goneLocation = MakeLocation("Gone", f.id);
  Gateway gateway = MakeGateway("gw-1", hall.id);
  FieldbusCoupler coupler = MakeCoupler("fc-1", hall.id);
  struct Case {
    const char* table;
    uint64_t id;
    std::function<Status()> change;
  };
  // Each change sets the name and then returns the save's status through the comma operator. The
  // functions capture by reference, so they save the records made above, ids included.
  const Case cases[] = {
      {"factories", gone.id, [&] { return gone.name = "Renamed", SaveFactory(gone); }},
      {"locations", goneLocation.id, [&] { return goneLocation.name = "Renamed", SaveLocation(goneLocation); }},
      {"gateways", gateway.id, [&] { return gateway.name = "Renamed", SaveGateway(gateway); }},
      {"fieldbus_couplers", coupler.id, [&] { return coupler.name = "Renamed", SaveFieldbusCoupler(coupler); }},
  };
  for (const auto& c : cases) {
    // The same condition serves the deletion and the count afterwards, so both look at exactly the
    // one row.
    const std::string where = std::string(R"(")") + c.table + R"(" WHERE "id" = $1)";
    ASSERT_TRUE(DB().Exec("DELETE FROM " + where, {std::to_string(c.id)}).ok());
    // The record in memory still has its id, so the save is an update that finds no row, not an
    // insert.
    Status changed = c.change();
    EXPECT_EQ(changed.message(), kRecordNotFound) << c.table;
    // The error alone would not rule out that the row was stored again under its old id; the count
    // does.
    EXPECT_EQ(Column("SELECT count(*) FROM " + where, {std::to_string(c.id)}), std::vector<std::string>{"0"})
        << c.table;
  }
}

TEST_F(SiteTest, LookupsByIdentifier) {
  Location hall = MakeLocation("Halle", MakeFactory("F").id);
  Gateway g = MakeGateway("gw-1", hall.id);
  FieldbusCoupler c{.identifier = "fc-1", .name = "C", .locationID = hall.id};
  ASSERT_TRUE(SaveFieldbusCoupler(c).ok());
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(FindGateway("gw-1").has_value());
  EXPECT_EQ(FindGateway("gw-1")->id, g.id);
  EXPECT_FALSE(FindGateway("GW-1").has_value());
  // Each look-up reads its own table: a coupler's identifier finds no gateway, nor the other way
  // round.
  EXPECT_FALSE(FindGateway("fc-1").has_value());
  EXPECT_EQ(FindFieldbusCoupler("fc-1")->id, c.id);
  EXPECT_FALSE(FindFieldbusCoupler("gw-1").has_value());
  // The whole text is compared, so a key or a timestamp that slipped into the output would fail
  // here.
  EXPECT_EQ(ToJson(*FindGateway("gw-1")),
            R"({"id":)" + std::to_string(g.id) +
                R"(,"identifier":"gw-1","name":"gw-1","isRepeater":false,"locationID":)" + std::to_string(hall.id) +
                "}");
  // An unset city is written as null and not left out, while the country that is set appears as
  // text.
  Factory f{.id = 3, .name = "F", .country = "DE"};
  EXPECT_EQ(ToJson(f), R"({"id":3,"name":"F","city":null,"country":"DE"})");
}

// Both gateways have rows, so for these two only the age can decide. The other two entries are new
// enough but have no gateway row.
TEST_F(SiteTest, RecentGatewaysAreRegisteredAndYoungerThan600Seconds) {
  Location hall = MakeLocation("Halle", MakeFactory("F").id);
  MakeGateway("gw-a", hall.id);
  MakeGateway("gw-b", hall.id);
  FakeLiveStore store;
  // The time is taken once and passed in, so the ages are exact however long the test runs.
  auto now = std::chrono::system_clock::now();
  using std::chrono::seconds;
  store.relays["S1"] = {{"gw-a", now - seconds(599), -50},
                        {"gw-b", now - seconds(601), -40},
                        {"gw-unknown", now, -30},
                        {"local", now, -20}};
  auto recent = RecentGateways("S1", now);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].identifier, "gw-a");
  // Exactly 600 seconds is already too old: 599 passes above, 600 does not.
  store.relays["S2"] = {{"gw-a", now - seconds(600), -50}};
  EXPECT_TRUE(RecentGateways("S2", now).empty());
  EXPECT_TRUE(RecentGateways("S3", now).empty());
}

// The image path is relative, so the test works from a temporary directory of its own. The process
// id in its name keeps test processes running side by side apart.
TEST(FactoryImage, OneFilePerFactory) {
  namespace fs = std::filesystem;
  fs::path old = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("factory-images-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  // Only the id enters the path, so an unsaved record will do and the test needs no database.
  ImageFile image = Factory{.id = 5}.Image();
  EXPECT_EQ(image.Path(), "data/factory_images/factory_5");
  // An image that was never stored reads as empty text.
  EXPECT_EQ(image.Base64(), "");
  EXPECT_FALSE(image.Delete().ok());  // nothing to remove
  ASSERT_TRUE(image.Set("Zmlyc3Q=").ok());
  // The second image replaces the first under the same path, and reading it returns the text last
  // set.
  ASSERT_TRUE(image.Set("c2Vjb25k").ok());
  EXPECT_EQ(image.Base64(), "c2Vjb25k");
  // Another id means another file, so factory 6 has no image although factory 5 does.
  EXPECT_FALSE(Factory{.id = 6}.Image().Exists());
  EXPECT_TRUE(image.Delete().ok());
  EXPECT_FALSE(image.Exists());
  // Leaves the directory before removing it, since later tests in this process would otherwise
  // start in one that is gone.
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace core::models::test
