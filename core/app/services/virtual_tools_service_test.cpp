// Renaming virtual tools in cloud mode, over the broker and the database.
#include "core/app/services/virtual_tools_service.h"

#include <gtest/gtest.h>

#include "core/app/data_store/devices.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

// The last byte is the record number in hexadecimal, 0A for 10. The live store is asked with this
// text; the topics carry the plain number.
constexpr const char* kIdentifier = "11:11:11:00:00:0A";  // record 10

// Cloud mode with one virtual tool and two sessions: admin-ui belongs to a user whose role may
// rename, plain-ui to one who is refused.
class VirtualToolsServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp leaves only that function, so it has to be looked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("cloud");
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui");
    makeSession(makeUser("plain@example.com", "password1", "default"), "plain-ui");
    exec(R"(INSERT INTO "virtual_tools" ("id", "name", "sensor_count", "created_at", "updated_at")
            VALUES (10, 'Press 4', 2, now(), now()))");
    service_ = VirtualToolsService(client());
    Start(*service_);
  }

  // Reads the row, not the live store, so a test can tell the two apart; "(none)" means that the
  // row is gone.
  static std::string storedName() {
    auto tool = models::FindVirtualTool(10);
    return tool ? tool->name : "(none)";
  }

  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(VirtualToolsServiceTest, RenameReachesTheRowAndTheLiveRecord) {
  auto tool = models::FindVirtualTool(10);
  ASSERT_TRUE(tool);
  // The row does not hold the on/off state, so it is set on the live record only. A rename that
  // rebuilt the live record from the row would lose it and fail the check of active below.
  tool->active = true;
  data_store::StoreVirtualTool(*tool, "gw-1");

  EXPECT_EQ(ask("admin-ui", "virtual_tools/10/update", {{"name", "Press 5"}}),
            (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_EQ(storedName(), "Press 5");
  auto live = data_store::FindTool(kIdentifier);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "Press 5");
  EXPECT_TRUE(live->active);  // the rest of the live record stays
  EXPECT_EQ(live->sensorCount, 2);

  // The key is matched without regard to case; a 256-byte name is the longest.
  EXPECT_EQ(ask("admin-ui", "virtual_tools/10/update", {{"NAME", std::string(256, 'n')}})["status"], "ok");
  EXPECT_EQ(storedName(), std::string(256, 'n'));
}

TEST_F(VirtualToolsServiceTest, UnknownRecordsAndRefusedNames) {
  struct Case {
    const char* name;
    std::string segment;
    Json body;
    Json want;
  };
  // Segments that are no plain number or name no row fail in the lookup, the bodies after them in
  // decoding or validation. "-10", "0xA" and 18446744073709551626 (2^64 + 10) would each reach
  // record 10 if the sign, the base or the overflow were treated loosely.
  const std::vector<Case> cases{
      {"identifier instead of record number", kIdentifier, {{"name", "x"}},
       Refused("not_found", std::string("Could not find virtual tool ") + kIdentifier)},
      {"no such record", "11", {{"name", "x"}}, Refused("not_found", "Could not find virtual tool 11")},
      {"signed number", "-10", {{"name", "x"}}, Refused("not_found", "Could not find virtual tool -10")},
      {"hex number", "0xA", {{"name", "x"}}, Refused("not_found", "Could not find virtual tool 0xA")},
      {"not a number", "ten", {{"name", "x"}}, Refused("not_found", "Could not find virtual tool ten")},
      {"beyond 64 bits", "18446744073709551626", {{"name", "x"}},
       Refused("not_found", "Could not find virtual tool 18446744073709551626")},
      {"empty name", "10", {{"name", ""}}, Refused("bad_request", {{"name", "cannot be blank"}})},
      {"no name", "10", Json::object(), Refused("bad_request", {{"name", "cannot be blank"}})},
      {"257 bytes", "10", {{"name", std::string(257, 'n')}},
       Refused("bad_request", {{"name", "the length must be between 1 and 256"}})},
      {"name a number", "10", {{"name", 5}}, Refused("bad_request", "'name' is number, not a string")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("admin-ui", "virtual_tools/" + c.segment + "/update", c.body), c.want) << c.name;
  }
  EXPECT_EQ(ask("plain-ui", "virtual_tools/10/update", {{"name", "x"}}),
            Refused("forbidden", "user cannot update virtual_tools"));
  EXPECT_EQ(storedName(), "Press 4");
}

TEST_F(VirtualToolsServiceTest, RefusedSaveIsAServerError) {
  // The exception comes from the UPDATE, so lookup and validation have passed and only the save
  // fails.
  exec(R"(CREATE FUNCTION refuse_rename() RETURNS trigger LANGUAGE plpgsql AS
          $$ BEGIN RAISE EXCEPTION 'renames are off'; END $$)");
  exec(R"(CREATE TRIGGER refuse_rename BEFORE UPDATE ON "virtual_tools" FOR EACH ROW EXECUTE FUNCTION refuse_rename())");
  auto reply = ask("admin-ui", "virtual_tools/10/update", {{"name", "Press 5"}});
  EXPECT_EQ(reply["status"], "server_error");
  // get<std::string>() throws on any other JSON type; the empty text instead fails the comparison
  // below, which prints the whole reply.
  const std::string errors = reply["body"]["errors"].is_string() ? reply["body"]["errors"].get<std::string>() : "";
  // The database's text goes to the log only.
  EXPECT_EQ(errors, "Error saving virtual tool") << reply.dump();
  // Two spaces follow "ERROR:" in the message text of PostgreSQL's client library.
  EXPECT_TRUE(Logged("Error saving virtual tool: ERROR:  renames are off"));
  EXPECT_EQ(storedName(), "Press 4");
}

// The row deleted between the lookup and the save (an assignment that made
// it failed): the rename stores nothing and answers as for a missing record.
TEST_F(VirtualToolsServiceTest, ARenameOfARowDeletedMeanwhileIsNotFound) {
  // Deletes the row and returns NULL, which makes PostgreSQL skip the UPDATE for that row: the
  // statement succeeds with no row changed. The hook's lookup has found the row by then, so
  // not_found can only come from the save.
  exec(R"(CREATE FUNCTION delete_first() RETURNS trigger LANGUAGE plpgsql AS
          $$ BEGIN DELETE FROM "virtual_tools" WHERE "id" = OLD."id"; RETURN NULL; END $$)");
  exec(R"(CREATE TRIGGER delete_first BEFORE UPDATE ON "virtual_tools" FOR EACH ROW EXECUTE FUNCTION delete_first())");
  EXPECT_EQ(ask("admin-ui", "virtual_tools/10/update", {{"name", "Press 5"}}),
            Refused("not_found", "Could not find virtual tool 10"));
  EXPECT_EQ(storedName(), "(none)");
}

}  // namespace
}  // namespace core::services
