// Location rights in each operating mode, at their boundaries, and the busy
// marker made from a request's meta data.
#include <gtest/gtest.h>

#include "core/app/models/activity.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/site_test_support.h"
#include "core/config/config.h"

namespace core::models::test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Sets up cloud mode with two locations, one gateway in each, and a "default" user who is linked
// to three_ but not to four_. The tests then vary the role, the relays or the mode around this
// state.
class LocationRightsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so this one has to stop
    // by itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    Factory f = MakeFactory("F");
    three_ = MakeLocation("L3", f.id);
    four_ = MakeLocation("L4", f.id);
    MakeGateway("gw-3", three_.id);
    MakeGateway("gw-4", four_.id);
    user_ = NewUser("user@example.com", "password");
    user_.role = "default";
    user_.locale = "en";
    user_.pressureUnit = "bar";
    user_.temperatureUnit = "celsius";
    ASSERT_TRUE(user_.Save());
    // This single row is the user's only assignment; the expectations about four_ depend on there
    // being no other.
    ASSERT_TRUE(DB().Exec(R"(INSERT INTO "user_locations" ("location_id", "user_id", "created_at", "updated_at")
                            VALUES ($1, $2, now(), now()))",
                          {std::to_string(three_.id), std::to_string(user_.id)})
                    .ok());
    config::Mode = *config::mode::Parse("cloud");
  }
  void TearDown() override {
    // The mode is a global, so it is put back to its default value or later tests would still run
    // in cloud mode.
    config::Mode = config::mode();
    DbTest::TearDown();
  }

  // Changes a copy that is not saved. The id stays the same, so the assignment to three_ still
  // applies and only the role differs.
  User as(const std::string& role) const {
    User u = user_;
    u.role = role;
    return u;
  }

  Location three_, four_;
  User user_;
  FakeLiveStore store_;
  // Taken once per test, so the relay ages are exact differences and do not grow while the test
  // runs.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// Covers the bounded user first, then a user without rows, then the two unbounded roles.
TEST_F(LocationRightsTest, CloudUsersSeeTheirAssignedLocations) {
  EXPECT_TRUE(UseLocationBoundAuthorization(user_));
  EXPECT_TRUE(AuthorizedForLocationID(user_, three_.id));
  EXPECT_FALSE(AuthorizedForLocationID(user_, four_.id));
  EXPECT_TRUE(AuthorizedForLocation(user_, three_));
  EXPECT_FALSE(AuthorizedForLocation(user_, std::nullopt));
  // One assigned location in the list is enough, wherever it stands; the next case has none, as
  // 999 is not linked to the user.
  EXPECT_TRUE(AuthorizedForLocationIDs(user_, {four_.id, three_.id}));
  EXPECT_FALSE(AuthorizedForLocationIDs(user_, {four_.id, 999}));
  EXPECT_FALSE(AuthorizedForLocationIDs(user_, {}));
  // "admin" is a bounded role, and the changed id leaves this user without an assignment.
  User other = as("admin");
  other.id = user_.id + 1;
  EXPECT_FALSE(AuthorizedForLocationID(other, three_.id));
  for (const char* role : {"super_admin", "fieldbus"}) {
    EXPECT_FALSE(UseLocationBoundAuthorization(as(role)));
    EXPECT_TRUE(AuthorizedForLocationID(as(role), four_.id)) << role;
    // No relays are set for this device, so the access can come only from the role.
    EXPECT_TRUE(AuthorizedForDeviceID(as(role), "AA:00:00:00:00:09", now_)) << role;
    EXPECT_FALSE(AuthorizedForLocation(as(role), std::nullopt)) << role;
  }
}

TEST_F(LocationRightsTest, DevicesBelongToTheLocationsOfRecentRegisteredRelays) {
  struct Case {
    const char* name;
    std::vector<Relay> relays;
    bool authorized;
  };
  // The ages 599 s and 601 s enclose the limit of 600 s. The case with both locations shows that
  // an older relay still counts while a newer one comes from elsewhere.
  const std::vector<Case> cases{
      {"relayed 30 s ago in location 3", {{"gw-3", now_ - seconds(30), -60}}, true},
      {"relayed 599 s ago", {{"gw-3", now_ - seconds(599), -60}}, true},
      {"relayed 601 s ago", {{"gw-3", now_ - seconds(601), -60}}, false},
      {"11 minutes old", {{"gw-3", now_ - minutes(11), -60}}, false},
      {"only in location 4", {{"gw-4", now_, -60}}, false},
      {"location 4 and, older, location 3", {{"gw-4", now_, -60}, {"gw-3", now_ - seconds(100), -70}}, true},
      {"unregistered gateway", {{"gw-x", now_, -60}}, false},
      {"the local gateway", {{"local", now_, -60}}, false},
      {"no relay", {}, false},
  };
  for (const auto& c : cases) {
    // Replaces the whole relay list, so no case sees the relays of the one before.
    store_.relays["S1"] = c.relays;
    EXPECT_EQ(AuthorizedForDeviceID(user_, "S1", now_), c.authorized) << c.name;
    Sensor s;
    s.macAddress = "S1";
    // The sensor carries the same identifier, so both ways of asking must agree.
    EXPECT_EQ(AuthorizedForDevice(user_, s, now_), c.authorized) << c.name;
  }
  store_.relays["S1"] = {{"gw-3", now_, -60}, {"gw-4", now_, -60}};
  auto ids = RecentLocationIDs("S1", now_);
  // The ids come in no fixed order. Sorting them matches the expected list because three_ was
  // created first and has the smaller id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{three_.id, four_.id}));
}

TEST_F(LocationRightsTest, OutsideCloudModeEveryoneHasEverything) {
  for (const char* mode : {"standalone", "slim"}) {
    config::Mode = *config::mode::Parse(mode);
    User fresh = as("default");
    fresh.id = 4711;  // no assignment at all
    EXPECT_FALSE(UseLocationBoundAuthorization(fresh));
    EXPECT_TRUE(AuthorizedForLocationID(fresh, four_.id)) << mode;
    // The same empty list is denied to a bounded cloud user; here the mode decides before the list
    // is looked at.
    EXPECT_TRUE(AuthorizedForLocationIDs(fresh, {})) << mode;
    EXPECT_TRUE(AuthorizedForDeviceID(fresh, "S-without-relays", now_)) << mode;
    EXPECT_FALSE(AuthorizedForLocation(fresh, std::nullopt)) << mode;
  }
  // Shows that the device checks above returned before they read the live store.
  EXPECT_EQ(store_.relayWalks, 0);
}

TEST_F(LocationRightsTest, AFailedReadDeniesAndIsLogged) {
  // Without the table the count query fails, although the user's assignment still exists under the
  // other name.
  ASSERT_TRUE(DB().Exec(R"(ALTER TABLE "user_locations" RENAME TO "user_locations_gone")").ok());
  TakeLog();
  // This user is normally allowed in three_, so the denial can come only from the failed read.
  EXPECT_FALSE(AuthorizedForLocationID(user_, three_.id));
  EXPECT_TRUE(Logged("Could not fetch user locations:"));
}

TEST(Activity, MadeFromRequestMeta) {
  struct Case {
    const char* name;
    std::map<std::string, std::any> meta;
    uint64_t userId;
    std::string platform;
  };
  // The values are matched by their exact type: a plain int 7 is ignored where uint64_t{7} is
  // taken. The cloud user id is used when userID is 0 or absent, and may be signed or unsigned.
  const std::vector<Case> cases{
      {"user and platform", {{"userID", uint64_t{7}}, {"platform", std::string("web")}}, 7, "web"},
      {"cloud user on a slim installation",
       {{"userID", uint64_t{0}}, {"cloudUserID", int64_t{42}}, {"platform", std::string("cloud")}}, 42, "cloud"},
      {"cloud user as unsigned", {{"cloudUserID", uint64_t{43}}}, 43, ""},
      {"values of other types are ignored", {{"userID", 7}, {"platform", 5}}, 0, ""},
      {"nothing", {}, 0, ""},
  };
  for (const auto& c : cases) {
    Activity a = NewActivity("activating", c.meta);
    EXPECT_EQ(a.name, "activating");
    EXPECT_EQ(a.userID, c.userId) << c.name;
    EXPECT_EQ(a.platform, c.platform) << c.name;
    EXPECT_FALSE(a.startedAt.empty());
  }
  // An empty platform is left out of the JSON; once set, it comes last.
  Activity a{"configuring", "2026-12-15T08:00:00+01:00", 3, ""};
  EXPECT_EQ(ToJson(a), R"({"name":"configuring","startedAt":"2026-12-15T08:00:00+01:00","userID":3})");
  a.platform = "ios";
  EXPECT_EQ(ToJson(a), R"({"name":"configuring","startedAt":"2026-12-15T08:00:00+01:00","userID":3,"platform":"ios"})");
}

}  // namespace
}  // namespace core::models::test
