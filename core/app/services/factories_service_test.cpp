/*
 * Runs the factory service and the picture service against a test database by sending requests as
 * different clients and comparing the JSON replies. The fixture starts both services, and the
 * tests seed factories, locations, devices and user links through its helpers. Many tests also
 * read the tables or the picture file directly, to prove that a refused request changed nothing or
 * that a granted one was stored. The client name passed to ask() decides whose rights apply.
 */
#include "core/app/services/factories_service.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/services/factory_images_service.h"
#include "core/app/services/site_services_test_support.h"
#include "core/tests/support/eventually.h"

namespace core::services {
namespace {

using test::Json;

class FactoriesServiceTest : public test::SiteApiTest {
 protected:
  void SetUp() override {
    SiteApiTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked here before any service is started.
    if (IsSkipped() || HasFatalFailure()) return;
    startService(FactoriesService);
    startService(FactoryImagesService);
  }

  Json create(const Json& body, const std::string& client = "admin-ui") {
    return ask(client, "factories/create", body);
  }
  // For setup steps where only the id matters. A fatal assertion cannot be used in a function that
  // returns a value, so a refused create is first reported with its reply and then throws at
  // get().
  uint64_t createdId(const Json& body) {
    auto reply = create(body);
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    return reply["body"]["factory"]["id"].get<uint64_t>();
  }
  // Keeps the order of the reply, so comparisons on the result check sorting as well as content.
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["name"]);
    return out;
  }
  std::string factoryPath(uint64_t id, const std::string& action) { return path("factories", id, action); }
};

TEST_F(FactoriesServiceTest, CreateShowListUpdateAndDelete) {
  auto reply = create({{"name", "Works"}, {"city", ""}, {"country", "DE"}});
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& made = reply["body"]["factory"];
  // Vectors are compared element by element, so both the set of keys and their order are fixed
  // here.
  EXPECT_EQ(keysOf(made), (std::vector<std::string>{"id", "name", "city", "country"}));
  EXPECT_TRUE(made["city"].is_null());  // the empty text is stored as none
  EXPECT_EQ(made["country"], "DE");
  const uint64_t id = made["id"];
  // Turns a database null into the text NULL, which could not be told from an empty text
  // otherwise.
  EXPECT_EQ(models::test::Column(R"(SELECT coalesce("city", 'NULL') FROM "factories")"),
            (std::vector<std::string>{"NULL"}));

  createdId({{"name", "Annex"}});
  EXPECT_EQ(names(ask("admin-ui", "factories/show")["body"]["factories"]),
            (std::vector<std::string>{"Works", "Annex"}));  // oldest first

  auto shown = ask("admin-ui", factoryPath(id, "show"));
  // Compares the whole reply, which also proves that no "image" key appears when none was
  // requested.
  EXPECT_EQ(shown, (Json{{"status", "ok"}, {"body", {{"factory", made}}}}));

  // An update replaces every field: what the body leaves out becomes none.
  auto updated = ask("admin-ui", factoryPath(id, "update"), {{"name", "Main works"}});
  ASSERT_EQ(updated["status"], "ok") << updated.dump();
  EXPECT_EQ(updated["body"]["factory"],
            (Json{{"id", id}, {"name", "Main works"}, {"city", nullptr}, {"country", nullptr}}));
  // Sends the name the factory already has, so the uniqueness rule must not count the record
  // itself.
  EXPECT_EQ(ask("admin-ui", factoryPath(id, "update"), {{"name", "Main works"}, {"city", "Ulm"}})["body"]["factory"]
                ["city"],
            "Ulm");  // its own name is no conflict

  EXPECT_EQ(ask("admin-ui", factoryPath(id, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_EQ(names(ask("admin-ui", "factories/show")["body"]["factories"]), (std::vector<std::string>{"Annex"}));
  EXPECT_EQ(ask("admin-ui", factoryPath(id, "show"))["status"], "not_found");
}

// Each case is a request by a user with full rights, so what refuses it is the id or the body and
// not a missing right.
TEST_F(FactoriesServiceTest, RefusalsNameTheFieldOrTheFactory) {
  const auto works = factory("Works");
  const auto hall = location("Hall", works.id);
  struct Case {
    std::string path;
    Json body;
    std::string status;
    // Text when the request as a whole is refused, an object keyed by field when validation fails.
    Json errors;
  };
  // The id must be a whole number from start to end: "1x" is not read as 1, and an empty id is
  // reported with nothing after the message. The name of 257 letters is one above the limit of
  // 256.
  const Case cases[] = {
      {"factories/abc/show", {}, "not_found", "Could not find factory abc"},
      {"factories//show", {}, "not_found", "Could not find factory "},
      {"factories/999999/update", {{"name", "X"}}, "not_found", "Could not find factory 999999"},
      {"factories/-1/delete", {}, "not_found", "Could not find factory -1"},
      {"factories/1x/locations/show", {}, "not_found", "Could not find factory 1x"},
      {"factories/abc/image/show", {}, "not_found", "Could not find factory abc"},
      {"factories/create", {{"name", "Works"}}, "bad_request", {{"name", "is already taken"}}},
      {"factories/create", {{"city", "Ulm"}}, "bad_request", {{"name", "cannot be blank"}}},
      {"factories/create", {{"name", std::string(257, 'n')}}, "bad_request",
       {{"name", "the length must be between 1 and 256"}}},
      {"factories/create", {{"name", 5}}, "bad_request", "'name' is number, not a string"},
      {factoryPath(works.id, "update"), {{"city", "Ulm"}}, "bad_request", {{"name", "cannot be blank"}}},
      {factoryPath(works.id, "locations/create"), {{"name", "Hall"}}, "bad_request", {{"name", "is already taken"}}},
      {factoryPath(works.id, "locations/create"), {}, "bad_request", {{"name", "cannot be blank"}}},
      {factoryPath(works.id, "locations/create"), {{"name", true}}, "bad_request", "'name' is boolean, not a string"},
      {factoryPath(works.id, "image/update"), {{"image", 1}}, "bad_request", "'image' is number, not a string"},
  };
  for (const auto& c : cases) {
    auto reply = ask("admin-ui", c.path, c.body);
    EXPECT_EQ(reply["status"], c.status) << c.path << " " << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << c.path << " " << reply.dump();
  }
  // Only the seeded rows may remain, under their old names, so neither a create nor an update
  // slipped through.
  EXPECT_EQ(models::test::Column(R"(SELECT "name" FROM "factories")"), (std::vector<std::string>{"Works"}));
  EXPECT_EQ(models::test::Column(R"(SELECT "id" FROM "locations")"), (std::vector<std::string>{std::to_string(hall.id)}));

  // The error comes in the user's language.
  auto german = makeUser("de@example.com", "password1", "super_admin", "de");
  // Ties the client name to the user, whose stored language then picks the wording of the error.
  makeSession(german, "german-ui");
  // Repeats the duplicate name from the table above, so only the language differs.
  auto refused = create({{"name", "Works"}}, "german-ui");
  EXPECT_EQ(refused, (Json{{"status", "bad_request"}, {"body", {{"errors", {{"name", "ist bereits vergeben"}}}}}}));
}

// Runs one table of requests for two roles below "super_admin", which may read factories and
// locations but change neither.
TEST_F(FactoriesServiceTest, RightsFollowTheRole) {
  const auto works = factory("Works");
  auto admin = makeUser("admin@example.com", "password1", "admin");
  makeSession(admin, "manager-ui");
  struct Case {
    std::string path;
    Json errors;  // of a forbidden request, or null when allowed
  };
  const Case cases[] = {
      {"factories/show", nullptr},
      {factoryPath(works.id, "show"), nullptr},
      {factoryPath(works.id, "locations/show"), nullptr},
      {factoryPath(works.id, "image/delete"), "user cannot delete factories"},
      {"factories/create", "user cannot create factories"},
      {factoryPath(works.id, "update"), "user cannot update factories"},
      {factoryPath(works.id, "delete"), "user cannot delete factories"},
      {factoryPath(works.id, "locations/create"), "user cannot create locations"},
      {factoryPath(works.id, "image/update"), "user cannot update factories"},
  };
  for (const auto* client : {"plain-ui", "manager-ui"}) {
    for (const auto& c : cases) {
      // One body serves every case. It holds a valid name and a picture, so a forbidden request is
      // not refused for a missing field.
      auto reply = ask(client, c.path, {{"name", "New"}, {"image", "aGk="}});
      if (c.errors.is_null()) {
        EXPECT_EQ(reply["status"], "ok") << client << " " << c.path << " " << reply.dump();
      } else {
        EXPECT_EQ(reply, (Json{{"status", "forbidden"}, {"body", {{"errors", c.errors}}}})) << client << " " << c.path;
      }
    }
  }
  // This client has no session, which is a different answer from a signed-in user who lacks the
  // right.
  EXPECT_EQ(ask("nobody", "factories/show")["status"], "unauthorized");
  EXPECT_EQ(ask("nobody", factoryPath(works.id, "image/show"))["status"], "unauthorized");
  // The forbidden create, update and delete must have left the one factory untouched, and below,
  // no picture may have been written.
  EXPECT_EQ(models::test::Column(R"(SELECT "name" FROM "factories")"), (std::vector<std::string>{"Works"}));
  EXPECT_FALSE(works.Image().Exists());
}

// Works holds Hall, Yard and Dock, and Annex holds Store. The plain user is linked to Dock and
// Hall only, so both Yard and the whole of Annex should be missing from that user's lists.
TEST_F(FactoriesServiceTest, LocationRightsLimitTheListsButNotTheFactory) {
  const auto works = factory("Works");
  const auto annex = factory("Annex");
  const auto hall = location("Hall", works.id);
  location("Yard", works.id);
  const auto dock = location("Dock", works.id);
  const auto store = location("Store", annex.id);
  // Linked in the reverse of their creation order, so that a list sorted by link would show Dock
  // first and fail below.
  link(plain_, dock.id);
  link(plain_, hall.id);

  // Two linked locations of one factory give that factory once.
  EXPECT_EQ(names(ask("plain-ui", "factories/show")["body"]["factories"]), (std::vector<std::string>{"Works"}));
  // The role alone opens the full list; this user has no links.
  EXPECT_EQ(names(ask("admin-ui", "factories/show")["body"]["factories"]),
            (std::vector<std::string>{"Works", "Annex"}));
  auto own = ask("plain-ui", factoryPath(works.id, "locations/show"))["body"]["locations"];
  EXPECT_EQ(names(own), (std::vector<std::string>{"Hall", "Dock"}));  // by creation, not by link
  EXPECT_EQ(own[0], (Json{{"id", hall.id}, {"name", "Hall"}, {"factoryID", works.id}}));
  EXPECT_EQ(names(ask("admin-ui", factoryPath(works.id, "locations/show"))["body"]["locations"]),
            (std::vector<std::string>{"Hall", "Yard", "Dock"}));
  // A factory without any linked location answers with an empty list and not with a refusal.
  EXPECT_EQ(ask("plain-ui", factoryPath(annex.id, "locations/show"))["body"]["locations"], Json::array());
  EXPECT_EQ(ask("admin-ui", factoryPath(annex.id, "locations/show"))["body"]["locations"][0]["id"], store.id);

  // Every caller with the right sees every factory itself.
  EXPECT_EQ(ask("plain-ui", factoryPath(annex.id, "show"))["body"]["factory"]["name"], "Annex");

  // The role is "admin" but no location is linked, which takes the early return for an empty id
  // set.
  auto loner = makeUser("loner@example.com", "password1", "admin");
  makeSession(loner, "loner-ui");
  EXPECT_EQ(ask("loner-ui", "factories/show"), (Json{{"status", "ok"}, {"body", {{"factories", Json::array()}}}}));

  // Outside cloud mode nobody is limited by locations.
  setMode("standalone");
  EXPECT_EQ(names(ask("plain-ui", "factories/show")["body"]["factories"]), (std::vector<std::string>{"Works"}));
}

// The body names another factory, and that factory already has a location called Hall. The request
// must still succeed, in the factory of the topic.
TEST_F(FactoriesServiceTest, LocationsAreCreatedInTheirFactory) {
  const auto works = factory("Works");
  const auto annex = factory("Annex");
  location("Hall", annex.id);
  auto reply = ask("admin-ui", factoryPath(works.id, "locations/create"), {{"name", "Hall"}, {"factoryID", annex.id}});
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& made = reply["body"]["location"];
  EXPECT_EQ(keysOf(made), (std::vector<std::string>{"id", "name", "factoryID"}));
  EXPECT_EQ(made["factoryID"], works.id);  // the topic's factory, whatever the body says
  EXPECT_EQ(made["name"], "Hall");         // names are unique within a factory only
  // Reads the row itself, since the reply alone would not prove what was stored.
  EXPECT_EQ(models::test::Column(R"(SELECT "factory_id" FROM "locations" WHERE "id" = $1)",
                                 {std::to_string(made["id"].get<uint64_t>())}),
            (std::vector<std::string>{std::to_string(works.id)}));
  // Nobody is linked to the new location.
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "user_locations")").empty());
}

// Covers a coupler and a gateway separately, because either one alone has to block the deletion.
TEST_F(FactoriesServiceTest, AFactoryWithDevicesStays) {
  const auto coupled = factory("Coupled");
  coupler("c0ffee00-0000-4000-8000-000000000001", location("Press line", coupled.id).id);
  const auto gated = factory("Gated");
  const auto gatedHall = location("Hall", gated.id);
  // An empty location beside the occupied one: a single device anywhere in the factory is enough
  // to keep it.
  location("Empty", gated.id);
  gateway("aa-bb-cc-dd-ee-01", gatedHall.id);
  for (const auto& f : {coupled, gated}) {
    // The message speaks of gateways even when the device is a coupler.
    EXPECT_EQ(ask("admin-ui", factoryPath(f.id, "delete")),
              (Json{{"status", "not_deletable"}, {"body", {{"errors", "Cannot delete factory with assigned gateways"}}}}))
        << f.name;
  }
  // Press line, Hall and Empty are all still there, so a refused deletion does not remove the
  // empty location on the way.
  EXPECT_EQ(models::test::Column(R"(SELECT count(*) FROM "locations")"), (std::vector<std::string>{"3"}));

  // Empty locations go with their factory, and their user links with them.
  const auto emptied = factory("Emptied");
  const auto a = location("A", emptied.id);
  location("B", emptied.id);
  link(plain_, a.id);
  EXPECT_EQ(ask("admin-ui", factoryPath(emptied.id, "delete"))["status"], "ok");
  // A and B raised the count from 3 to 5; deleting their factory brings it back to 3.
  EXPECT_EQ(models::test::Column(R"(SELECT count(*) FROM "locations")"), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "user_locations")").empty());
}

// Follows one picture through its life: absent, written, replaced, shown, deleted, and finally
// removed together with its factory.
TEST_F(FactoriesServiceTest, ThePictureIsKeptAsSent) {
  const auto works = factory("Works");
  const auto other = factory("Other");
  const std::string show = factoryPath(works.id, "show");
  const std::string image = factoryPath(works.id, "image/");
  const Json withImage = {{"includeImage", true}};

  // Asking for a picture that does not exist is no error; the reply just holds the factory.
  EXPECT_EQ(ask("admin-ui", show, withImage)["body"], (Json{{"factory", Json::parse(models::ToJson(works))}}));
  EXPECT_EQ(ask("admin-ui", image + "show"),
            (Json{{"status", "not_found"}, {"body", {{"errors", "Factory image does not exist"}}}}));
  EXPECT_EQ(ask("admin-ui", image + "delete")["status"], "ok");  // nothing to remove is fine

  // The capital letter in the key is intended: this spelling is accepted as well as the "image"
  // used next.
  EXPECT_EQ(ask("admin-ui", image + "update", {{"Image", "Zmlyc3Q="}}), (Json{{"status", "ok"}, {"body", Json::object()}}));
  // Replaces the first picture, and its text would not survive any decoding, so reading it back
  // shows that nothing was converted.
  EXPECT_EQ(ask("admin-ui", image + "update", {{"image", "not base64, kept as sent"}})["status"], "ok");
  EXPECT_EQ(ask("plain-ui", image + "show")["body"], (Json{{"image", "not base64, kept as sent"}}));
  EXPECT_EQ(ask("admin-ui", show, withImage)["body"]["image"], "not base64, kept as sent");
  EXPECT_FALSE(ask("admin-ui", show)["body"].contains("image"));
  EXPECT_FALSE(ask("admin-ui", show, {{"includeImage", "true"}})["body"].contains("image"));  // a boolean only
  // Each factory has its own file, so the picture of one must not turn up in another.
  EXPECT_FALSE(ask("admin-ui", factoryPath(other.id, "show"), withImage)["body"].contains("image"));
  EXPECT_EQ(works.Image().Path(), "data/factory_images/factory_" + std::to_string(works.id));
  EXPECT_EQ(std::filesystem::status(works.Image().Path()).permissions(), std::filesystem::perms(0644));

  EXPECT_EQ(ask("admin-ui", image + "delete")["status"], "ok");
  EXPECT_FALSE(works.Image().Exists());
  EXPECT_EQ(ask("admin-ui", image + "show")["status"], "not_found");

  // An empty text is a picture too, and the picture goes with its factory.
  ASSERT_EQ(ask("admin-ui", image + "update", {{"image", ""}})["status"], "ok");
  // An empty file still counts as existing, so the answer is "ok" with an empty text and not
  // "not_found".
  EXPECT_EQ(ask("admin-ui", image + "show")["body"], (Json{{"image", ""}}));
  ASSERT_EQ(ask("admin-ui", factoryPath(works.id, "delete"))["status"], "ok");
  // The service publishes the reply first and deletes the file afterwards, so an immediate check
  // could run too early.
  EXPECT_TRUE(core::test::Eventually([&] { return !works.Image().Exists(); }));  // removed after the reply
}

TEST_F(FactoriesServiceTest, AnUnwritablePictureFolderIsReported) {
  const auto works = factory("Works");
  // The parent folder must exist, or the blocking file on the next line could not be created.
  std::filesystem::create_directories("data");
  { std::ofstream blocker(models::kFactoryImageFolder); }  // a file where the folder belongs
  auto reply = ask("admin-ui", factoryPath(works.id, "image/update"), {{"image", "aGk="}});
  EXPECT_EQ(reply["status"], "server_error");
  // The text depends on the failed write, so only its presence is checked.
  EXPECT_TRUE(reply["body"]["errors"].is_string() && !reply["body"]["errors"].get<std::string>().empty())
      << reply.dump();
}

}  // namespace
}  // namespace core::services
