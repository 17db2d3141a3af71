/*
 * Tests the gateways service from request to side effects, with a real database, broker and live
 * store. The fixture places three gateways in two locations and writes their keys to the broker's
 * key file; tests then send requests as users with different roles and locations. Besides the
 * replies they check what a change leaves behind: the row, the key file and its reloads, the
 * cached location and the retained topic. Lookups by identifier and by database id are kept apart
 * throughout, since the routes differ in which one they take.
 */
#include "core/app/services/gateways_service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/app/broadcasts/state_topics.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"
#include "core/app/services/registry_test_support.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/cloud/testing/key_file_scene.h"

namespace core::services {
namespace {

using test::Json;

namespace fs = std::filesystem;

// Gateways in two locations and the key file's scene
// (lib/cloud/testing/key_file_scene.h).
class GatewaysServiceTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Has to come before RepairPSKFile below, which writes the key file this scene provides.
    ASSERT_TRUE(scene_.Start().ok());

    // A fresh prefix keeps live store entries and retained topics of other tests from being taken
    // for this one's.
    prefix_ = core::test::UniqueName("gw");
    // Two gateways in the hall and one in the yard let a test tell a user's view from the whole
    // list. The order of creation matters: the "super_admin" list and the key file are compared in
    // it.
    a_ = makeGateway(prefix_ + "-a", hall_.id);
    b_ = makeGateway(prefix_ + "-b", yard_.id);
    c_ = makeGateway(prefix_ + "-c", hall_.id);
    // makeGateway saves rows only, so the key file is built from them here; a delete needs an
    // entry to revoke.
    ASSERT_TRUE(cloud::RepairPSKFile().ok());
    service_ = GatewaysService(client());
    Start(*service_);
  }
  void TearDown() override {
    // The service was built on the base fixture's client and so is let go before the base takes
    // that down.
    service_.reset();
    RegistryTest::TearDown();
  }

  // The returned gateway carries the id given by the save, which path() and gatewayJson() rely on.
  models::Gateway makeGateway(const std::string& identifier, uint64_t location) {
    models::Gateway g{.identifier = identifier, .name = identifier, .psk = std::string(64, 'e'),
                      .locationID = location};
    EXPECT_TRUE(models::SaveGateway(g).ok());
    return g;
  }
  static std::string path(const models::Gateway& g, const std::string& action) {
    return "gateways/" + std::to_string(g.id) + "/" + action;
  }
  // Holds no psk. As whole objects are compared, a reply that let the broker key slip into a list
  // or a show would fail.
  static Json gatewayJson(const models::Gateway& g) {
    return {{"id", g.id}, {"identifier", g.identifier}, {"name", g.name}, {"isRepeater", false},
            {"locationID", g.locationID}};
  }
  static std::vector<std::string> identifiers(const Json& list) {
    std::vector<std::string> out;
    for (const auto& g : list) out.push_back(g["identifier"]);
    return out;
  }
  // Hands the message straight to the live store without the broker, so it counts at once. An
  // empty "Connected" text stands for a gateway that is gone.
  static void hello(const models::Gateway& g, bool connected) {
    Json body = {{"Connected", connected ? "2026-01-01T00:00:00Z" : ""}, {"FeatureList", Json::array()}};
    data_store::GatewayHelloReceived({.topic = "gateways/" + g.identifier, .payload = body.dump()});
  }
  std::string keyFile() { return scene_.KeyFile(); }
  std::size_t reloads() { return scene_.Reloads(); }

  cloud::test::KeyFileScene scene_;
  std::string prefix_;
  models::Gateway a_, b_, c_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(GatewaysServiceTest, TheListFollowsTheUsersLocations) {
  signIn("hall-ui", "default", {hall_.id});
  signIn("plain-ui", "admin");
  auto all = ask("admin-ui", "gateways/show");
  ASSERT_EQ(all["status"], "ok") << all.dump();
  EXPECT_EQ(all["body"]["gateways"], (Json{gatewayJson(a_), gatewayJson(b_), gatewayJson(c_)}));
  auto hall = identifiers(ask("hall-ui", "gateways/show")["body"]["gateways"]);
  // Sorted because the order is promised only for the "super_admin" list.
  std::sort(hall.begin(), hall.end());
  EXPECT_EQ(hall, (std::vector<std::string>{a_.identifier, c_.identifier}));
  // The role "admin" does not widen the view: without a linked location the list is empty, and it
  // is [] rather than null because no filter was asked for.
  EXPECT_EQ(ask("plain-ui", "gateways/show")["body"]["gateways"], Json::array());
  EXPECT_EQ(ask("nobody-ui", "gateways/show")["status"], "unauthorized");
}

TEST_F(GatewaysServiceTest, TheConnectionFilterKeepsConnectedAndRelayingGateways) {
  signIn("hall-ui", "default", {hall_.id});
  hello(a_, true);
  hello(b_, true);
  hello(c_, false);
  const std::string device = "AA:00:" + prefix_;
  const std::string lonely = "AA:01:" + prefix_;
  data_store::PutRelayGateway(device, b_.identifier, -60);
  data_store::PutRelayGateway(device, c_.identifier, -50);  // not connected
  data_store::PutRelayGateway(lonely, c_.identifier, -50);
  struct Case {
    std::string clientId;
    Json body;
    Json identifiers;  // sorted; null when the reply's list is null
  };
  // The device is relayed by b_ and c_, but c_ is not connected, so b_ remains; `lonely` has c_
  // alone and ends as null. hall-ui gets null for the same device because b_ is in the yard. An
  // empty device still turns the filter on and keeps the connected a_ and b_, while the number 5
  // and the text "true" leave it off and all three are shown.
  const Case cases[] = {
      {"admin-ui", {{"excludeDisconnected", true}}, {a_.identifier, b_.identifier}},
      {"admin-ui", {{"excludeDisconnected", false}}, {a_.identifier, b_.identifier, c_.identifier}},
      {"admin-ui", {{"excludeDisconnected", "true"}}, {a_.identifier, b_.identifier, c_.identifier}},
      {"admin-ui", {{"device", device}}, {b_.identifier}},
      {"admin-ui", {{"device", 5}}, {a_.identifier, b_.identifier, c_.identifier}},
      {"admin-ui", {{"device", ""}}, {a_.identifier, b_.identifier}},
      {"admin-ui", {{"device", lonely}}, nullptr},
      {"hall-ui", {{"device", device}}, nullptr},
      {"hall-ui", {{"excludeDisconnected", true}}, {a_.identifier}},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.clientId, "gateways/show", c.body);
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    const auto& list = reply["body"]["gateways"];
    // identifiers() turns null into an empty list, so null has to be checked before it to stay
    // distinct from [].
    if (c.identifiers.is_null()) {
      EXPECT_TRUE(list.is_null()) << c.body.dump() << " " << list.dump();
      continue;
    }
    auto got = identifiers(list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(Json(got), c.identifiers) << c.clientId << " " << c.body.dump();
  }
  // Takes back the two hellos, as the live store outlasts the fixture.
  for (const auto& g : {a_, b_}) hello(g, false);
}

TEST_F(GatewaysServiceTest, ShowTakesTheIdentifierOfAGatewayOrACoupler) {
  signIn("hall-ui", "default", {hall_.id});
  auto coupler = models::test::MakeCoupler("7d2e0c1b-0000-4000-8000-000000000001", hall_.id);
  EXPECT_EQ(ask("hall-ui", "gateways/" + a_.identifier + "/show")["body"]["gateway"], gatewayJson(a_));
  // A coupler comes back under the same "gateway" key but in its own form, without isRepeater.
  EXPECT_EQ(ask("hall-ui", "gateways/" + coupler.identifier + "/show")["body"]["gateway"],
            (Json{{"id", coupler.id}, {"identifier", coupler.identifier}, {"name", coupler.name},
                  {"locationID", hall_.id}}));
  struct Case {
    std::string clientId;
    std::string path;
    std::string status;
    std::string errors;
  };
  const std::string id = std::to_string(a_.id);
  // The quotes tell who answered: "gateway 'x'" comes from the show handler, "gateway x" from the
  // lookup by database id that runs before the others. "12abc" must fail as a whole and not be
  // read as 12, which could delete another gateway.
  const Case cases[] = {
      {"hall-ui", "gateways/" + b_.identifier + "/show", "forbidden",
       "Not authorized for gateway '" + b_.identifier + "'"},
      {"hall-ui", "gateways/unknown/show", "not_found", "Could not find gateway 'unknown'"},
      {"hall-ui", "gateways/" + id + "/show", "not_found", "Could not find gateway '" + id + "'"},
      // update, delete and the connection file take the database id
      {"admin-ui", "gateways/" + a_.identifier + "/update", "not_found", "Could not find gateway " + a_.identifier},
      {"admin-ui", "gateways/" + a_.identifier + "/delete", "not_found", "Could not find gateway " + a_.identifier},
      {"admin-ui", "gateways/" + a_.identifier + "/config/show", "not_found",
       "Could not find gateway " + a_.identifier},
      {"admin-ui", "gateways/12abc/delete", "not_found", "Could not find gateway 12abc"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.clientId, c.path);
    EXPECT_EQ(reply["status"], c.status) << c.path << " " << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.path;
  }
}

TEST_F(GatewaysServiceTest, AMoveRepublishesTheLocationAndTellsTheLiveStore) {
  // Watched before the request, so that message 1 is the one the move publishes.
  watchLocation(a_.identifier);
  auto moved = ask("admin-ui", path(a_, "update"),
                   {{"name", "Presse 7"}, {"locationID", yard_.id}, {"identifier", "other"}, {"isRepeater", true}});
  ASSERT_EQ(moved["status"], "ok") << moved.dump();
  // Only the name and location are changed in the expectation: the identifier and isRepeater sent
  // along must have no effect.
  auto expected = a_;
  expected.name = "Presse 7";
  expected.locationID = yard_.id;
  EXPECT_EQ(moved["body"]["gateway"], gatewayJson(expected));
  EXPECT_EQ(locationMessage(a_.identifier, 1), locationPayload(yard_.id));
  EXPECT_EQ(data_store::GatewayLocation(a_.identifier), yard_.id);
  EXPECT_EQ(models::FindGateway(a_.identifier)->psk, a_.psk);

  struct Case {
    Json body;
    Json errors;
  };
  // An update has to name both fields; a missing one is refused and not filled from the row.
  const Case cases[] = {
      {{{"name", "x"}}, {{"locationID", "cannot be blank"}}},
      {{{"locationID", hall_.id}}, {{"name", "cannot be blank"}}},
      {{{"name", "x"}, {"locationID", 999999}}, {{"locationID", "does not exist"}}},
  };
  for (const auto& c : cases) {
    auto reply = ask("admin-ui", path(a_, "update"), c.body);
    EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.body.dump();
  }
  // Still the yard, so none of the refused bodies reached the row, not even the one with a valid
  // location.
  EXPECT_EQ(models::FindGateway(a_.identifier)->locationID, yard_.id);

  // Linked to both locations, so the refusals below can only come from the role.
  signIn("hall-ui", "default", {hall_.id, yard_.id});
  EXPECT_EQ(ask("hall-ui", path(a_, "update"), {{"name", "x"}, {"locationID", hall_.id}})["body"]["errors"],
            "user cannot update gateways");
  EXPECT_EQ(ask("hall-ui", path(a_, "delete"))["body"]["errors"], "user cannot delete gateways");
}

TEST_F(GatewaysServiceTest, ADeleteRevokesTheKeyAndClearsTheLocation) {
  // Stored by hand, since saving the row does not tell the live store; otherwise the final 0 would
  // prove nothing.
  data_store::StoreGatewayLocation(a_.identifier, hall_.id);
  watchLocation(a_.identifier);
  const auto before = reloads();
  EXPECT_EQ(ask("admin-ui", path(a_, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_FALSE(models::FindGateway(a_.identifier));
  // The file holds one "identifier:key" line for each remaining gateway, and the broker is made to
  // reload it exactly once.
  EXPECT_EQ(keyFile(), b_.identifier + ":" + b_.psk + "\n" + c_.identifier + ":" + c_.psk + "\n");
  EXPECT_EQ(reloads(), before + 1);
  // An empty retained payload is how MQTT removes a retained message, so later subscribers get
  // none.
  EXPECT_EQ(locationMessage(a_.identifier, 1), "");
  EXPECT_EQ(data_store::GatewayLocation(a_.identifier), 0u);
}

// A key that cannot be revoked would go on admitting the gateway: the
// delete fails whole, and a retry finds the gateway as it was.
TEST_F(GatewaysServiceTest, AFailedRevocationLeavesTheGatewayAsItWas) {
  data_store::StoreGatewayLocation(b_.identifier, yard_.id);
  // Puts a location on the topic first, so that the test can see it survive the failed delete.
  broadcasts::BroadcastGatewayLocation(b_);
  watchLocation(b_.identifier);
  ASSERT_EQ(locationMessage(b_.identifier, 1), locationPayload(yard_.id));

  // Without the file the revocation fails, which has to undo the deletion of the row.
  fs::remove(cloud::kGatewayPSKFile);
  auto reply = ask("admin-ui", path(b_, "delete"));
  EXPECT_EQ(reply["status"], "server_error");
  // The key file's path and error stay in the log.
  EXPECT_EQ(reply["body"]["errors"], "Could not revoke gateway " + b_.identifier + " PSK") << reply.dump();
  ASSERT_TRUE(models::FindGateway(b_.identifier));
  EXPECT_EQ(models::FindGateway(b_.identifier)->psk, b_.psk);
  EXPECT_EQ(data_store::GatewayLocation(b_.identifier), yard_.id);
  // Still retained: a new subscription gets it again.
  watchLocation(b_.identifier);
  // Message 2 is the retained one, delivered to the new subscription. Had the failed delete
  // cleared the topic, nothing or an empty payload would come.
  EXPECT_EQ(locationMessage(b_.identifier, 2), locationPayload(yard_.id));

  // Rebuilds the file from the rows. b_ still has its row, so its key is back and the retry has
  // something to revoke.
  ASSERT_TRUE(cloud::RepairPSKFile().ok());
  EXPECT_EQ(ask("admin-ui", path(b_, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_FALSE(models::FindGateway(b_.identifier));
  EXPECT_EQ(keyFile(), a_.identifier + ":" + a_.psk + "\n" + c_.identifier + ":" + c_.psk + "\n");
  EXPECT_EQ(data_store::GatewayLocation(b_.identifier), 0u);
  // The third message since the first watch: the two before were deliveries of the retained
  // location.
  EXPECT_EQ(locationMessage(b_.identifier, 3), "");
}

TEST_F(GatewaysServiceTest, TheConnectionFileIsForSuperAdminsOnly) {
  config::Env.Cloud.Address = "ssl://cloud.example.com:8883";
  auto reply = ask("admin-ui", path(a_, "config/show"));
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  // Compared as text because equal objects could still differ in the order of their keys, which
  // the file promises.
  EXPECT_EQ(reply["body"]["connectionFile"].dump(),
            Json({{"mode", "slim"}, {"cloudAddress", "ssl://cloud.example.com:8883"}, {"gatewayID", a_.identifier},
                  {"locationID", hall_.id}, {"psk", a_.psk}})
                .dump());
  config::Env.Cloud.Address.clear();
  EXPECT_FALSE(ask("admin-ui", path(a_, "config/show"))["body"]["connectionFile"].contains("cloudAddress"));

  // Both roles are linked to the gateway's own location, so it is the role alone that bars them.
  // The last check makes sure the refusal does not carry the file along.
  for (const auto& role : {"default", "admin"}) {
    const std::string clientId = std::string(role) + "-user";
    signIn(clientId, role, {hall_.id});
    auto refused = ask(clientId, path(a_, "config/show"));
    EXPECT_EQ(refused["status"], "forbidden") << role;
    EXPECT_EQ(refused["body"]["errors"], "Not authorized for gateway '" + a_.identifier + "'");
    EXPECT_FALSE(refused["body"].contains("connectionFile"));
  }
}

}  // namespace
}  // namespace core::services
