// Error replies of the `core` binary over the real broker and database
// while its files cannot be used, its tables are gone or the database does
// not take connections at all: each reply says in core's own words what
// failed, and the server's detail (the database's address and text, file
// paths, library words) is found in core's log only.
// On a broker of its own: another `core` on the shared one would take over
// the client id "core_services".

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kOwner = "owner@example.com";
const std::string kOwnerPassword = "the owner's password";
// What the tables phase takes away; each renamed to "<name>_away".
const char* const kTables[] = {"factories", "locations", "gateways", "fieldbus_couplers", "user_locations"};

enum class Fault { kFiles, kTablesGone, kDatabaseAway };

// Who asks: the administrator, a registered gateway (a system user of
// cloud mode) or a client without a session.
enum class Asker { kAdmin, kGateway, kStranger };

struct Case {
  Fault fault;
  Asker asker;
  const char* name;
  std::string path;  // after "req/core/"
  Json body;
  const char* status;
  const char* errors;  // the whole reply text; nullptr: no errors expected
  const char* logged;  // the start of core's log line with the detail
};

class ErrorReplies : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ownerId_ = models::test::StoreSuperAdmin(kOwner, kOwnerPassword).id;
    factory_.name = "Press shop";
    ASSERT_TRUE(models::SaveFactory(factory_));
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ =
        std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
    admin_ = std::make_unique<ApiAsker>(broker_.Address(), "admin");
    ASSERT_EQ(admin_->AskBody("auth/login", {{"email", kOwner}, {"password", kOwnerPassword}}, 30s)["status"], "ok");
    gateway_ = std::make_unique<ApiAsker>(broker_.Address(), "gateway");
    models::Location hall{.name = "Hall", .factoryID = factory_.id};
    ASSERT_TRUE(models::SaveLocation(hall));
    models::Gateway registered{.identifier = gateway_->Id(), .locationID = hall.id};
    ASSERT_TRUE(models::SaveGateway(registered));
    stranger_ = std::make_unique<ApiAsker>(broker_.Address(), "stranger");
  }
  void TearDown() override {
    if (away_) allowConnections(true);
    if (core_) {
      core_->Signal(SIGTERM);
      EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
    }
    DbTest::TearDown();
  }

  // Files where core expects folders and folders where it expects files.
  void spoilFiles() {
    const fs::path dir = core_->Dir();
    fs::create_directories(dir / "vol/nginx/htpasswd-upload.conf");
    fs::create_directories(dir / "vol/uploads/firmware/folder/inside");
    std::ofstream(dir / "vol/uploads/u1") << R"({"VersionSoftware":"1","VersionHardware":"folder","SHA256SUM":"s"})"
                                          << "\nIMAGE";
    fs::create_directories(dir / factory_.Image().Path());
  }

  void renameTables(const std::string& suffixFrom, const std::string& suffixTo) {
    for (const char* table : kTables) {
      auto done = models::DB().Exec("ALTER TABLE " + models::QuoteName(table + suffixFrom) + " RENAME TO " +
                                    models::QuoteName(table + suffixTo));
      ASSERT_TRUE(done) << done.message();
    }
  }

  // The test database refuses new connections and drops the open ones, core's included.
  void allowConnections(bool allowed) {
    const auto server = *Postgres();
    pqxx::connection c(ConnectionString(server, "postgres"));
    pqxx::nontransaction tx(c);
    const std::string name = tx.quote_name(TestDatabaseName());
    tx.exec(std::string("ALTER DATABASE ") + name + " ALLOW_CONNECTIONS " + (allowed ? "true" : "false"));
    if (!allowed) {
      tx.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", TestDatabaseName());
    }
    away_ = !allowed;
  }

  // Texts that belong to the server alone.
  std::vector<std::string> internals() const {
    const auto server = *Postgres();
    // The database's address, name, password and words; paths; library words.
    return {server.host,      server.port,    server.password,  TestDatabaseName(),
            "connection",     "relation",     "_away",          "FATAL",
            "pqxx",           "vol/",         "data/",          core_->Dir().string(),
            "json.exception", "No such file", "Is a directory", "rename"};
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    ApiAsker& asker = c.asker == Asker::kAdmin ? *admin_ : c.asker == Asker::kGateway ? *gateway_ : *stranger_;
    const Json reply = asker.AskBody(c.path, c.body, 30s);
    ASSERT_TRUE(reply.is_object()) << core_->Output();
    EXPECT_EQ(reply["status"], c.status) << reply.dump();
    if (c.errors) {
      EXPECT_EQ(reply["body"]["errors"], c.errors) << reply.dump();
    }
    const std::string text = reply.dump();
    for (const auto& internal : internals()) {
      EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in " << text;
    }
    EXPECT_TRUE(core_->WaitForLine(c.logged)) << c.logged;
  }

  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> admin_, gateway_, stranger_;
  uint64_t ownerId_ = 0;
  models::Factory factory_;
  bool away_ = false;
};

TEST_F(ErrorReplies, SayWhatFailedAndLeaveTheDetailToTheLog) {
  const Json newUser = {
      {"email", "new@example.com"}, {"password", "a long password"}, {"role", "default"}, {"locale", "en"},
      {"pressureUnit", "bar"},      {"temperatureUnit", "celsius"},  {"locations", {1}}};
  const Case cases[] = {
      {Fault::kFiles, Asker::kAdmin, "an upload password whose file is a folder", "remote_update/otp", Json::object(),
       "ok", nullptr, "Could not set htpasswd user"},
      {Fault::kFiles,
       Asker::kGateway,
       "a firmware piece from a folder",
       "remote_update/download",
       {{"VersionHardware", "folder"}, {"Offset", 0}, {"Length", 5}},
       "server_error",
       "Could not read firmware file",
       "Could not read firmware file: read vol/uploads/firmware/folder"},
      {Fault::kFiles,
       Asker::kAdmin,
       "an upload the store cannot take",
       "remote_update/upload",
       {{"file", "u1"}},
       "server_error",
       "could not move the upload into the firmware store",
       "could not move the upload into the firmware store: rename vol/uploads/u1"},
      {Fault::kFiles,
       Asker::kAdmin,
       "a factory picture onto a folder",
       "factories/" + std::to_string(factory_.id) + "/image/update",
       {{"image", "cGljdHVyZQ=="}},
       "server_error",
       "Could not write factory image",
       "Could not write factory image: cannot write data/factory_images/"},
      {Fault::kTablesGone, Asker::kAdmin, "the factories", "factories/show", Json::object(), "server_error",
       "Could not fetch factories", "Could not fetch factories: ERROR:"},
      {Fault::kTablesGone, Asker::kAdmin, "the locations", "locations/show", Json::object(), "server_error",
       "Could not fetch locations", "Could not fetch locations: ERROR:"},
      {Fault::kTablesGone, Asker::kAdmin, "the gateways", "gateways/show", Json::object(), "server_error",
       "Could not fetch gateways", "Could not fetch gateways: ERROR:"},
      {Fault::kTablesGone, Asker::kAdmin, "the couplers", "fieldbus_couplers/show", Json::object(), "server_error",
       "Could not fetch fieldbus couplers", "Could not fetch fieldbus couplers: ERROR:"},
      {Fault::kTablesGone, Asker::kAdmin, "a user's locations", "users/" + std::to_string(ownerId_) + "/show",
       Json::object(), "server_error", "Could not fetch user locations", "Could not fetch user locations: ERROR:"},
      {Fault::kTablesGone, Asker::kAdmin, "a new user with locations", "users/create", newUser, "server_error",
       "Could not update locations", "Could not update locations: ERROR:"},
      {Fault::kDatabaseAway,
       Asker::kStranger,
       "a login",
       "auth/login",
       {{"email", kOwner}, {"password", kOwnerPassword}},
       "server_error",
       "Could not create session",
       "Could not create session: connection to server at"},
      {Fault::kDatabaseAway, Asker::kStranger, "the reset token", "auth/reset/show", Json::object(), "server_error",
       "Could not fetch reset token", "Could not fetch reset token: connection to server at"},
  };
  auto checkAll = [&](Fault fault) {
    for (const auto& c : cases) {
      if (c.fault == fault) check(c);
    }
  };
  spoilFiles();
  checkAll(Fault::kFiles);
  renameTables("", "_away");
  checkAll(Fault::kTablesGone);
  renameTables("_away", "");
  allowConnections(false);
  checkAll(Fault::kDatabaseAway);
  allowConnections(true);
  // Back to work once the database is.
  EXPECT_EQ(admin_->AskBody("factories/show", Json::object(), 30s)["status"], "ok");
}

}  // namespace
}  // namespace core::test
