// Two administrators at once: one deletes a site record while the other
// changes it, or registers a gateway into it. Whichever runs first, a delete answered "ok" stays done: the
// row does not come back, nor the gateway's key line and live-store location
// or the coupler's admission, and the change answers "ok" (it ran first) or
// as for a record that does not exist.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/data_store/gateway_locations.h"
#include "core/app/models/db_test_support.h"
#include "core/app/services/factories_service.h"
#include "core/app/services/fieldbus_couplers_service.h"
#include "core/app/services/gateways_service.h"
#include "core/app/services/locations_service.h"
#include "core/app/services/registry_test_support.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/cloud/testing/key_file_scene.h"

namespace core::services {
namespace {

using test::Json;

constexpr int kRounds = 20;

// A record made for one round.
struct Made {
  uint64_t id = 0;
  std::string identifier;  // gateways and couplers
};

struct RaceCase {
  const char* resource;  // the topic's first resource segment
  const char* notFound;  // the lookup's answer, before the id
  std::function<Made(int round)> make;
  std::function<Json(int round)> change;
  // What of the record is left after its delete; empty when nothing is.
  std::function<std::string(const Made&)> left;
};

class SiteDeleteRaceTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(scene_.Start().ok());
    ASSERT_TRUE(cloud::RepairPSKFile().ok());
    signIn("second-admin-ui", "super_admin");
    for (auto make : {GatewaysService, FieldbusCouplersService, LocationsService, FactoriesService}) {
      services_.push_back(make(client()));
      Start(*services_.back());
    }
  }
  void TearDown() override {
    services_.clear();
    RegistryTest::TearDown();
  }

  static std::string rowLeft(const char* table, uint64_t id) {
    auto count = models::test::Column(std::string(R"(SELECT count(*) FROM ")") + table + R"(" WHERE "id" = $1)",
                                      {std::to_string(id)});
    return count == std::vector<std::string>{"0"} ? "" : "the row";
  }

  std::vector<RaceCase> cases() {
    const std::string prefix = core::test::UniqueName("race");
    return {
        {"gateways", "Could not find gateway ",
         [this, prefix](int round) {
           const std::string identifier = prefix + "-gw-" + std::to_string(round);
           auto key = cloud::AddGatewayPSK(identifier);
           EXPECT_TRUE(key.ok()) << key.message();
           models::Gateway g{.identifier = identifier, .name = identifier, .psk = key.ok() ? *key : "",
                             .locationID = hall_.id};
           EXPECT_TRUE(models::SaveGateway(g).ok());
           return Made{g.id, identifier};
         },
         [this](int round) { return Json{{"name", "Moved " + std::to_string(round)}, {"locationID", yard_.id}}; },
         [this](const Made& m) -> std::string {
           if (auto row = rowLeft("gateways", m.id); !row.empty()) return row;
           if (scene_.KeyFile().find(m.identifier + ":") != std::string::npos) return "the key line";
           return data_store::GatewayLocation(m.identifier) == 0 ? "" : "the live store's location";
         }},
        {"fieldbus_couplers", "Could not find fieldbus coupler ",
         [this, prefix](int round) {
           auto c = models::test::MakeCoupler(prefix + "-fc-" + std::to_string(round), hall_.id);
           return Made{c.id, c.identifier};
         },
         [this](int round) { return Json{{"name", "Moved " + std::to_string(round)}, {"locationID", yard_.id}}; },
         [](const Made& m) -> std::string {
           if (auto row = rowLeft("fieldbus_couplers", m.id); !row.empty()) return row;
           auto admitted = models::FieldbusCouplerRegistered(m.identifier);
           return admitted.ok() && !*admitted ? "" : "the admission";
         }},
        {"locations", "Could not find location ",
         [this](int round) {
           return Made{models::test::MakeLocation("Gone " + std::to_string(round), factory_.id).id, ""};
         },
         [this](int round) { return Json{{"name", "Renamed " + std::to_string(round)}, {"factoryID", factory_.id}}; },
         [](const Made& m) { return rowLeft("locations", m.id); }},
        {"factories", "Could not find factory ",
         [](int round) { return Made{models::test::MakeFactory("Gone " + std::to_string(round)).id, ""}; },
         [](int round) { return Json{{"name", "Renamed " + std::to_string(round)}}; },
         [](const Made& m) { return rowLeft("factories", m.id); }},
    };
  }

  cloud::test::KeyFileScene scene_;
  std::vector<std::shared_ptr<MQTTServiceMethods>> services_;
};

TEST_F(SiteDeleteRaceTest, ADeleteAnsweredOkStaysDone) {
  for (const auto& c : cases()) {
    for (int round = 0; round < kRounds; ++round) {
      const Made made = c.make(round);
      ASSERT_NE(made.id, 0u) << c.resource;
      const std::string path = std::string(c.resource) + "/" + std::to_string(made.id) + "/";
      auto replies = askAll({{"second-admin-ui", path + "update", c.change(round)}, {"admin-ui", path + "delete"}});
      ASSERT_EQ(replies.size(), 2u);
      const Json& changed = replies[0];
      const Json& deleted = replies[1];
      SCOPED_TRACE(std::string(c.resource) + " round " + std::to_string(round) + ": " + changed.dump());
      ASSERT_EQ(deleted, (Json{{"status", "ok"}, {"body", Json::object()}}));
      ASSERT_TRUE(requestTasksEnded());  // what the actions do after their replies
      EXPECT_EQ(c.left(made), "");
      if (changed["status"] != "ok") {
        EXPECT_EQ(changed, Refused("not_found", c.notFound + std::to_string(made.id)));
      }
    }
  }
}

// A gateway registered into a location while the other administrator
// deletes the location, or its factory: the answers are those of one serial
// order. Registered first: the delete answers "not_deletable" and the
// gateway keeps its location. Deleted first: the registration answers as for
// a missing location (its lookup's "not_found" or its validation's
// `locationID`) and leaves neither a row nor a key line.
TEST_F(SiteDeleteRaceTest, ARegistrationIntoALocationBeingDeletedAnswersAsOneSerialOrder) {
  const std::string prefix = core::test::UniqueName("enrol");
  for (const char* deleting : {"locations", "factories"}) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = prefix + "-" + deleting + "-" + std::to_string(round);
      const auto factory = models::test::MakeFactory(name);
      const auto location = models::test::MakeLocation(name, factory.id);
      const uint64_t deleted = std::string(deleting) == "locations" ? location.id : factory.id;
      auto replies = askAll({{"second-admin-ui", "locations/" + std::to_string(location.id) + "/gateways/create",
                              Json{{"name", name}, {"identifier", name}}},
                             {"admin-ui", std::string(deleting) + "/" + std::to_string(deleted) + "/delete"}});
      ASSERT_EQ(replies.size(), 2u);
      const Json& registered = replies[0];
      const Json& removed = replies[1];
      SCOPED_TRACE(name + ": " + registered.dump() + " " + removed.dump());
      ASSERT_TRUE(requestTasksEnded());
      const auto gateway = models::FindGateway(name);
      if (registered["status"] == "ok") {
        EXPECT_EQ(removed["status"], "not_deletable");
        ASSERT_TRUE(gateway.has_value());
        EXPECT_EQ(gateway->locationID, location.id);
        continue;
      }
      EXPECT_EQ(removed, (Json{{"status", "ok"}, {"body", Json::object()}}));
      const bool asLookup =
          registered == Refused("not_found", "Could not find location " + std::to_string(location.id));
      const bool asValidation = registered["status"] == "bad_request" && registered["body"]["errors"].is_object() &&
                                registered["body"]["errors"].contains("locationID");
      EXPECT_TRUE(asLookup || asValidation);
      EXPECT_FALSE(gateway.has_value());
      EXPECT_EQ(scene_.KeyFile().find(name + ":"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace core::services
