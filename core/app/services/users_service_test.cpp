/*
 * Drives the users service over its request topics and checks the JSON replies together with the
 * rows left in the database. The fixture starts the service in standalone mode with one signed-in
 * `super_admin`; tests add further users and sessions, and the client id of a request decides who
 * is asking. The concurrency tests either hold row locks over a second connection, so that
 * requests pile up at a known point, or let the requests race freely. Mails end in fake hooks, and
 * as the mail decision follows the reply, a test waits for the request tasks to end before it
 * counts mails.
 */
#include "core/app/services/users_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/password_checks.h"
#include "core/app/models/smtp_config.h"
#include "core/app/models/user.h"
#include "core/app/services/admin_hooks_test_support.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

// Fixture whose database starts with a single user, the `super_admin` in `admin_`. Tests on the
// last admin and on role lists rely on that count.
class UsersServiceTest : public test::ApiTest {
 protected:
  // The base set-up can skip or fail without leaving this function, hence the check before
  // anything touches the database. The hooks are installed before the service starts, so no
  // request can run without them.
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    hooks_.Install();
    admin_ = makeUser("root@example.com", "password1", "super_admin");
    makeSession(admin_, "admin-ui");
    service_ = UsersService(client());
    Start(*service_);
  }

  // A mail server is configured: settings mails go out.
  void configureMail() { models::CacheSMTPConfig({.host = "mail.example.com"}); }

  // Sends as the `super_admin`, so a refusal comes from the body and not from missing rights.
  Json create(const Json& body) { return ask("admin-ui", "users/create", body); }
  // A body that passes validation as it stands. It names no notification switch and no locations;
  // tests add or erase keys to make their case.
  Json userBody(const std::string& email, const std::string& role = "default") {
    return {{"email", email}, {"password", "password1"}, {"role", role}, {"locale", "en"},
            {"pressureUnit", "bar"}, {"temperatureUnit", "celsius"}};
  }
  // Creates the user and returns its id for later paths. The status is checked with EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  uint64_t createdId(const Json& body) {
    auto reply = create(body);
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    return reply["body"]["user"]["id"].get<uint64_t>();
  }
  std::string path(uint64_t id, const std::string& action) { return "users/" + std::to_string(id) + "/" + action; }
  // Ordered by id, so the roles stand in the order in which the users were created; one comparison
  // checks both how many users there are and what each may do.
  std::vector<std::string> roles() {
    return models::test::Column(R"(SELECT "role" FROM "users" ORDER BY "id")");
  }

  // Sends the requests while another connection holds a row lock on every
  // super_admin, which every guarded write takes first; once `waiters` of
  // them wait for it, `meanwhile` runs in that connection's transaction,
  // which then ends. The reply topics.
  std::vector<std::string> sendBehindAdminLock(const std::vector<Request>& requests, int waiters,
                                               const std::function<Status(models::Transaction&)>& meanwhile = {}) {
    // The lock needs a connection of its own: the service's requests must be other sessions to the
    // database, or they would not wait for it.
    auto c = models::test::TestDbConfig();
    auto side =
        models::Db::Open(models::ConnectionText({c.Host, c.Port, c.Username, c.Database, c.Password, c.SSLMode}));
    // A failed open is reported and then left by hand with an empty list, so callers check the
    // number of topics or replies they get.
    EXPECT_TRUE(side.ok()) << side.message();
    if (!side.ok()) return {};
    std::vector<std::string> topics;
    auto held = (*side)->InTransaction([&](models::Transaction& tx) -> Status {
      // FOR UPDATE keeps the rows locked until this transaction ends. A request that wants to lock
      // or change one of them stops there, whichever admin it concerns.
      auto locked = tx.Exec(R"(SELECT "id" FROM "users" WHERE "role" = 'super_admin' FOR UPDATE)");
      if (!locked) return locked.status();
      // Only sent here, not awaited: the replies cannot come while this transaction still holds
      // the lock they need.
      topics = sendAll(requests);
      // The count is compared as a column value in text form, so the number of waiters is turned
      // into the same form once.
      const models::Value all{std::to_string(waiters)};
      // Bounds the polling at 20 seconds, so a request that never reaches the lock fails the test
      // instead of hanging it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        // The activity view is read once per transaction unless told anew.
        if (auto fresh = tx.Exec("SELECT pg_stat_clear_snapshot()"); !fresh) return fresh.status();
        // Counts the sessions of this database that wait for a lock of any kind. It need not be
        // the row lock above: requests may also queue behind one another.
        auto waiting = tx.Exec(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (!waiting) return waiting.status();
        // With everyone lined up, `meanwhile` makes its change under the lock, and the waiting
        // requests see it once they go on. Its status becomes that of the transaction, so a failed
        // change also fails the test.
        if (waiting->rows.at(0).at(0) == all) return meanwhile ? meanwhile(tx) : Status{};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Reached on time-out; the error ends the transaction, which frees the requests, and shows
      // up in the check below.
      return Error{"the requests never all waited"};
    });
    EXPECT_TRUE(held.ok()) << held.message();
    // By now the transaction has ended, so the caller can wait for the replies on these topics.
    return topics;
  }

  // Declared before `service_` and therefore destroyed after it, so the hooks outlive this
  // reference to the service.
  test::FakeAdminHooks hooks_;
  models::User admin_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

// Follows one user through its whole life. `locations` is null in the create and list replies,
// while a single show answers an array, empty when nothing is assigned.
TEST_F(UsersServiceTest, CreateShowListUpdateAndDelete) {
  auto body = userBody("Ann@Example.com");
  body["notifyForecast"] = true;
  auto reply = create(body);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& user = reply["body"]["user"];
  // The keys are collected in the order of the reply and compared as a list, so an added, missing
  // or moved key fails, as would a password hash slipping into the reply.
  std::vector<std::string> keys;
  for (const auto& [k, v] : user.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "role", "locale", "pressureUnit", "temperatureUnit",
                                            "notifyTemperatureAlert", "notifyTemperatureWarning",
                                            "notifyPressureAlert", "notifyPressureWarning", "notifyBatteryWarning",
                                            "notifyForecast", "createdAt", "locations"}));
  EXPECT_EQ(user["email"], "Ann@Example.com");
  EXPECT_EQ(user["notifyForecast"], true);
  EXPECT_TRUE(user["locations"].is_null());
  const uint64_t id = user["id"];
  // Replies carry no password, so the stored record has to show that the given one was hashed and
  // kept.
  auto stored = models::FindUser(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->VerifyPassword("password1"));

  auto list = ask("admin-ui", "users/show");
  // The admin from the set-up and the new user, in that order.
  ASSERT_EQ(list["body"]["users"].size(), 2u);
  EXPECT_EQ(list["body"]["users"][0]["email"], "root@example.com");
  EXPECT_EQ(list["body"]["users"][1]["id"], id);
  for (const auto& u : list["body"]["users"]) EXPECT_TRUE(u["locations"].is_null());

  auto shown = ask("admin-ui", path(id, "show"));
  EXPECT_EQ(shown["body"]["user"]["locations"], Json::array());
  EXPECT_EQ(shown["body"]["user"]["email"], "Ann@Example.com");

  // The address differs from the user's own stored one only in case, and the update must not
  // refuse it as taken.
  auto changed = userBody("ann@example.com", "admin");
  changed["locale"] = "";
  auto updated = ask("admin-ui", path(id, "update"), changed);
  ASSERT_EQ(updated["status"], "ok") << updated.dump();
  EXPECT_EQ(updated["body"]["user"]["role"], "admin");
  EXPECT_EQ(updated["body"]["user"]["locale"], "en");  // an empty locale keeps the stored one
  EXPECT_EQ(updated["body"]["user"]["notifyForecast"], false);  // an absent switch is off
  EXPECT_TRUE(models::FindUser(id)->VerifyPassword("password1"));

  // A deletion answers an empty object, not the deleted user; the lookup after it shows that the
  // row is gone.
  EXPECT_EQ(ask("admin-ui", path(id, "delete")), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_EQ(models::FindUser(id).message(), models::kRecordNotFound);
}

// Asks as the `super_admin` throughout, so that each refusal stems from the body or the path.
// Field errors come as an object keyed by field, malformed bodies and unknown users as plain text.
TEST_F(UsersServiceTest, RefusalsNameTheFieldOrTheUser) {
  struct Case {
    std::string path;
    Json body;
    // A two-element array: index 0 is the status, index 1 the errors, for example "not_found" and
    // "Could not find user abc".
    Json expected;  // status and body.errors
  };
  // Creating needs a locale, unlike an update, where an empty one keeps what is stored.
  auto noLocale = userBody("bob@example.com");
  noLocale.erase("locale");
  auto shortPassword = userBody("bob@example.com");
  shortPassword["password"] = "short";
  auto taken = userBody("root@example.com");
  auto noEmail = userBody("");
  noEmail.erase("email");
  // Aims at an existing user, so that the missing address is what gets refused and not the id.
  const std::string self = "users/" + std::to_string(admin_.id) + "/update";
  const Case cases[] = {
      {"users/create", noLocale, {"bad_request", {{"locale", "cannot be blank"}}}},
      {"users/create", shortPassword, {"bad_request", {{"password", "the length must be no less than 8"}}}},
      {"users/create", taken, {"bad_request", {{"email", "is already taken"}}}},
      {"users/create", {{"email", 5}}, {"bad_request", "'email' is number, not a string"}},
      {self, noEmail, {"bad_request", {{"email", "cannot be blank"}}}},
      {"users/abc/show", Json::object(), {"not_found", "Could not find user abc"}},
      {"users/999/delete", Json::object(), {"not_found", "Could not find user 999"}},
      {"users/-1/update", Json::object(), {"not_found", "Could not find user -1"}},
  };
  for (const auto& c : cases) {
    auto reply = ask("admin-ui", c.path, c.body);
    EXPECT_EQ(reply["status"], c.expected[0]) << c.path << " " << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.expected[1]) << c.path << " " << reply.dump();
  }
  // One role left means that no refused create stored a user and no refused request removed or
  // demoted the admin.
  EXPECT_EQ(roles(), (std::vector<std::string>{"super_admin"}));
}

// A `default` user may look at another user but not create, change or delete one.
TEST_F(UsersServiceTest, RightsFollowTheRole) {
  auto plain = makeUser("plain@example.com", "password1", "default");
  makeSession(plain, "plain-ui");
  const std::string other = path(admin_.id, "show");
  EXPECT_EQ(ask("plain-ui", "users/create", userBody("x@example.com"))["body"]["errors"], "user cannot create users");
  // The body is valid, so the answer shows that the right is missing, not that a field is wrong.
  EXPECT_EQ(ask("plain-ui", path(admin_.id, "update"), userBody("x@example.com"))["status"], "forbidden");
  EXPECT_EQ(ask("plain-ui", path(admin_.id, "delete"))["status"], "forbidden");
  EXPECT_EQ(ask("plain-ui", other)["status"], "ok");
  EXPECT_EQ(ask("plain-ui", "users/show_self")["body"]["user"]["email"], "plain@example.com");
  // A client id without a session is "unauthorized"; "forbidden" is kept for a known user who
  // lacks the right.
  EXPECT_EQ(ask("nobody", "users/show_self")["status"], "unauthorized");
}

TEST_F(UsersServiceTest, LocationsAreAssignedInCloudModeOnly) {
  // The locations below refer to a factory, so one has to exist first; its id is then looked up
  // instead of assumed.
  exec(R"(INSERT INTO "factories" ("name", "created_at", "updated_at") VALUES ('F', now(), now()))");
  exec(R"(INSERT INTO "locations" ("name", "factory_id", "created_at", "updated_at")
          SELECT n, (SELECT min("id") FROM "factories"), now(), now() FROM unnest(ARRAY['A','B','C']) AS n)");
  auto ids = models::test::Column(R"(SELECT "id" FROM "locations" ORDER BY "id")");
  auto body = userBody("standalone@example.com");
  // In standalone mode the list is neither refused nor stored: the create succeeds and show
  // answers an empty array.
  body["locations"] = {std::stoull(ids[0])};
  const uint64_t standaloneUser = createdId(body);
  EXPECT_EQ(ask("admin-ui", path(standaloneUser, "show"))["body"]["user"]["locations"], Json::array());

  // The service is already running and was built in standalone mode, so it has to look at the mode
  // with each request for the rest of this test to pass.
  setMode("cloud");
  body = userBody("cloud@example.com");
  // C before A, against the order of the ids: show must answer the order given in the request.
  body["locations"] = {std::stoull(ids[2]), std::stoull(ids[0])};
  const uint64_t id = createdId(body);
  EXPECT_EQ(ask("admin-ui", path(id, "show"))["body"]["user"]["locations"],
            (Json{std::stoull(ids[2]), std::stoull(ids[0])}));

  // A location named twice is assigned once, at its first place.
  body["locations"] = {std::stoull(ids[1]), std::stoull(ids[1]), std::stoull(ids[0]), std::stoull(ids[1])};
  // The list B, B, A, B must come back as B, A.
  ASSERT_EQ(ask("admin-ui", path(id, "update"), body)["status"], "ok");
  EXPECT_EQ(ask("admin-ui", path(id, "show"))["body"]["user"]["locations"],
            (Json{std::stoull(ids[1]), std::stoull(ids[0])}));
  // Counts the stored rows as well, since a reply could hide duplicates that the table still
  // holds.
  EXPECT_EQ(models::test::Column(R"(SELECT "location_id" FROM "user_locations" WHERE "user_id" = )" +
                                 std::to_string(id)).size(),
            2u);

  // The list in an update replaces the assignment instead of adding to it: from B, A only B
  // remains.
  body["locations"] = {std::stoull(ids[1])};
  ASSERT_EQ(ask("admin-ui", path(id, "update"), body)["status"], "ok");
  EXPECT_EQ(ask("admin-ui", path(id, "show"))["body"]["user"]["locations"], (Json{std::stoull(ids[1])}));

  // An unknown location stores nothing, neither the user's change nor its locations.
  body["role"] = "admin";
  // The known id stands first and the role changes too, so a write that stopped halfway would
  // leave a trace in the checks below.
  body["locations"] = {std::stoull(ids[0]), 999999};
  auto refused = ask("admin-ui", path(id, "update"), body);
  EXPECT_EQ(refused["status"], "server_error");
  // The step in the reply, the database's text in the log.
  EXPECT_EQ(refused["body"]["errors"], "Could not update locations");
  EXPECT_TRUE(Logged("Could not update locations: "));
  // Still B alone and still "default": the user's change and the locations are undone together.
  EXPECT_EQ(ask("admin-ui", path(id, "show"))["body"]["user"]["locations"], (Json{std::stoull(ids[1])}));
  EXPECT_EQ(models::FindUser(id)->role, "default");
  auto failedCreate = userBody("lost@example.com");
  failedCreate["locations"] = {999999};
  EXPECT_EQ(create(failedCreate)["status"], "server_error");
  // The same holds for a create: without its locations the user must not exist either.
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "users" WHERE "email" = 'lost@example.com')").empty());

  // An update without the key clears the assignment; it does not mean "leave as it is".
  body.erase("locations");
  body["role"] = "default";
  ASSERT_EQ(ask("admin-ui", path(id, "update"), body)["status"], "ok");
  EXPECT_EQ(ask("admin-ui", path(id, "show"))["body"]["user"]["locations"], Json::array());
}

// Covers the guard without concurrency: it looks at how many hold the role, not at who asks, and
// applies to demotion and deletion alike.
TEST_F(UsersServiceTest, TheLastSuperAdminStays) {
  auto demote = userBody("root@example.com", "admin");
  auto refused = ask("admin-ui", path(admin_.id, "update"), demote);
  EXPECT_EQ(refused["status"], "bad_request");
  // A demotion is refused as an error on the field `role`, a deletion with a status of its own and
  // plain text, so clients have to tell the two apart.
  EXPECT_EQ(refused["body"]["errors"], (Json{{"role", "cannot be changed: one gateway admin must remain"}}));
  EXPECT_EQ(ask("admin-ui", path(admin_.id, "delete")),
            (Json{{"status", "not_deletable"}, {"body", {{"errors", "Cannot delete last Gateway-Admin"}}}}));
  EXPECT_EQ(roles(), (std::vector<std::string>{"super_admin"}));

  // Keeping the role always passes; an admin or default user may always go.
  EXPECT_EQ(ask("admin-ui", path(admin_.id, "update"), userBody("root@example.com", "super_admin"))["status"], "ok");
  const uint64_t plain = createdId(userBody("plain@example.com"));
  EXPECT_EQ(ask("admin-ui", path(plain, "delete"))["status"], "ok");

  // With a second holder of the role the same demotion that was refused above goes through.
  auto second = makeUser("second@example.com", "password1", "super_admin");
  makeSession(second, "second-ui");
  EXPECT_EQ(ask("admin-ui", path(admin_.id, "update"), demote)["status"], "ok");
  // Asked by the second admin, as the first has just lost the right to delete. Now the second is
  // the last one and has to stay.
  EXPECT_EQ(ask("second-ui", path(second.id, "delete"))["status"], "not_deletable");
  EXPECT_EQ(roles(), (std::vector<std::string>{"admin", "super_admin"}));
}

// Ten admins try to leave the role at once. If each only counted the others before any had
// written, all ten could pass and none would remain.
TEST_F(UsersServiceTest, TenParallelDemotionsAndDeletionsLeaveOneSuperAdmin) {
  std::vector<models::User> admins{admin_};
  for (int i = 1; i < 10; ++i) {
    admins.push_back(makeUser("root" + std::to_string(i) + "@example.com", "password1", "super_admin"));
    makeSession(admins.back(), "admin-" + std::to_string(i));
  }
  // Each leaves the role under its own client id, so the requests run side
  // by side: the even ones demote themselves, the odd ones delete themselves.
  std::vector<Request> requests;
  for (int i = 0; i < 10; ++i) {
    const std::string client = i == 0 ? "admin-ui" : "admin-" + std::to_string(i);
    if (i % 2 == 0) {
      // Keeps the stored address and changes the role alone, so the guard is the only ground for a
      // refusal.
      requests.push_back({client, path(admins[i].id, "update"), userBody(admins[i].email, "admin")});
    } else {
      requests.push_back({client, path(admins[i].id, "delete")});
    }
  }
  // Lined up: each waits at its check or its write until all ten are waiting.
  std::vector<std::string> topics;
  ASSERT_NO_FATAL_FAILURE(topics = sendBehindAdminLock(requests, 10));
  int passed = 0, refused = 0;
  // The refused request may be of either kind, so both refusal statuses count. As 9 and 1 add up
  // to the ten requests, a server error or a lost reply would fail the test too.
  for (const auto& reply : repliesOn(topics)) {
    if (reply["status"] == "ok") ++passed;
    if (reply["status"] == "bad_request" || reply["status"] == "not_deletable") ++refused;
  }
  EXPECT_EQ(passed, 9);
  EXPECT_EQ(refused, 1);
  // Asks the table and not the replies, for a demotion and a deletion could both report success
  // and still leave nobody.
  EXPECT_EQ(models::test::Column(R"(SELECT "id" FROM "users" WHERE "role" = 'super_admin')").size(), 1u);
}

TEST_F(UsersServiceTest, AnUpdateOfAUserDeletedMeanwhileIsNotFound) {
  const uint64_t id = createdId(userBody("gone@example.com"));
  // Found by the request, then deleted while its write waits for the guard.
  auto topics = sendBehindAdminLock({{"admin-ui", path(id, "update"), userBody("gone@example.com", "admin")}}, 1,
                                    [&](models::Transaction& tx) {
                                      // Runs in the transaction that holds the lock, so the row is
                                      // gone before the waiting update gets any further.
                                      return tx.Exec(R"(DELETE FROM "users" WHERE "id" = $1)",
                                                     {models::values::Encode(id)})
                                          .status();
                                    });
  ASSERT_EQ(topics.size(), 1u);
  // The update must notice that it changed no row: neither "ok" for a user who is gone nor a
  // server error would do.
  EXPECT_EQ(repliesOn(topics).front(),
            (Json{{"status", "not_found"}, {"body", {{"errors", "Could not find user " + std::to_string(id)}}}}));
  // The late write must not bring the user back.
  EXPECT_EQ(models::FindUser(id).message(), models::kRecordNotFound);
}

// The same conflict without a fixed order: 20 users, each with an update and a deletion sent
// together, 40 requests in all.
TEST_F(UsersServiceTest, UpdatesRacingDeletionsOfTheirUsersAreStoredOrNotFound) {
  constexpr int kPairs = 20;
  std::vector<Request> requests;
  for (int i = 0; i < kPairs; ++i) {
    const std::string email = "raced" + std::to_string(i) + "@example.com";
    const uint64_t id = createdId(userBody(email));
    // Each under a client id of its own, so that they run side by side.
    for (const char* side : {"update-", "delete-"}) makeSession(admin_, side + std::to_string(i));
    // Pushed in pairs, so that pair i has its update at index 2i and its deletion at 2i + 1; pair
    // 3 is found at 6 and 7.
    requests.push_back({"update-" + std::to_string(i), path(id, "update"), userBody(email, "admin")});
    requests.push_back({"delete-" + std::to_string(i), path(id, "delete")});
  }
  auto replies = askAll(requests);
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    const Json& updated = replies[2 * i];
    // Both results are right, depending on which request came first. Anything else, such as a
    // server error from a deadlock, is not.
    EXPECT_TRUE(updated["status"] == "ok" || updated["status"] == "not_found") << updated.dump();
    // Nobody else deletes this user, so the deletion succeeds in either order.
    EXPECT_EQ(replies[2 * i + 1]["status"], "ok") << replies[2 * i + 1].dump();
  }
  // The users were gone or "admin" at most, so after their deletion the first admin alone is left.
  EXPECT_EQ(roles(), (std::vector<std::string>{"super_admin"}));
}

// The address and role in the body are ignored, not refused; otherwise a user could raise their
// own rights through the profile.
TEST_F(UsersServiceTest, OwnProfileChangesOnlyProfileFields) {
  auto plain = makeUser("plain@example.com", "password1", "default");
  makeSession(plain, "plain-ui");
  Json body = {{"email", "other@example.com"}, {"role", "super_admin"}, {"locale", "de"},
               {"pressureUnit", "psi"},        {"temperatureUnit", "fahrenheit"}, {"notifyBatteryWarning", true}};
  auto reply = ask("plain-ui", "users/update_self", body);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  // Read from the database, so the test does not depend on what the reply claims.
  auto stored = models::FindUser(plain.id);
  EXPECT_EQ(stored->email, "plain@example.com");
  EXPECT_EQ(stored->role, "default");
  EXPECT_EQ(stored->locale, "de");
  EXPECT_EQ(stored->pressureUnit, "psi");
  EXPECT_TRUE(stored->notifyBatteryWarning);
  EXPECT_TRUE(reply["body"]["user"]["locations"].is_null());

  body["pressureUnit"] = "pascal";
  reply = ask("plain-ui", "users/update_self", body);
  EXPECT_EQ(reply["status"], "bad_request");
  // The first request set the locale to "de", so the validation message now comes in German.
  EXPECT_EQ(reply["body"]["errors"], (Json{{"pressureUnit", "muss ein gültiger Wert sein"}}));
  // A value of the wrong JSON type is refused as a malformed body, in plain English text without a
  // field key, whatever the locale.
  EXPECT_EQ(ask("plain-ui", "users/update_self", {{"notifyForecast", "yes"}})["body"]["errors"],
            "'notifyForecast' is string, not a boolean");
}

TEST_F(UsersServiceTest, PasswordChangesNeedEightCharactersAndTheirConfirmation) {
  struct Case {
    const char* password;
    const char* confirmation;
    Json errors;
  };
  // The order matters: the two refused cases come before the one that stores "password2". In the
  // first, both entries match, so the length of seven is the only error; in the second, the length
  // is fine and the confirmation differs.
  const Case cases[] = {
      {"seven77", "seven77", {{"password", "the length must be no less than 8"}}},
      {"password2", "password3", {{"confirmPassword", "does not match"}}},
      {"password2", "password2", nullptr},
  };
  for (const auto& c : cases) {
    auto reply =
        ask("admin-ui", "users/change_password", {{"password", c.password}, {"confirmPassword", c.confirmation}});
    // A successful reply has no `errors`, which reads as null and so equals the third case.
    EXPECT_EQ(reply["body"]["errors"], c.errors) << reply.dump();
    // "password2" must not work after the first two cases and must work after the third; this
    // catches a mismatch that is reported but stored all the same.
    EXPECT_EQ(models::FindUser(admin_.id)->VerifyPassword("password2"), c.errors.is_null()) << c.password;
  }
  // A password not used so far, so that its check below cannot pass on account of an earlier
  // change.
  EXPECT_EQ(ask("admin-ui", "users/change_password", {{"password", "password4"}, {"confirmPassword", "password4"}}),
            (Json{{"status", "ok"}, {"body", Json::object()}}));
  auto stored = models::FindUser(admin_.id);
  EXPECT_TRUE(stored->VerifyPassword("password4"));
  EXPECT_EQ(stored->role, "super_admin");
}

// Every worker of the process's password work held by a check that runs
// until the holder goes, so that new password work is refused.
class HeldPasswordWork {
 public:
  // Starts a thread per worker, each under a key of its own. The threads use the other members at
  // once, which is fine because the body runs after all members are initialised.
  explicit HeldPasswordWork(int workers) {
    for (int i = 0; i < workers; ++i) {
      holders_.emplace_back([this, i] {
        models::PasswordWork().Run("holder-" + std::to_string(i), [this] {
          std::unique_lock lock(mu_);
          ++held_;
          changed_.notify_all();
          // Waiting releases the mutex, so the other holders can count themselves in. The
          // two-minute limit frees the workers even if the holder is never destroyed.
          return changed_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
        });
      });
    }
  }
  // The mutex is released before the join, since a holder must take it again to leave its wait;
  // joining under the lock would never end. The joins are needed because destroying a joinable
  // std::thread terminates the process.
  ~HeldPasswordWork() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
    for (auto& h : holders_) h.join();
  }
  // False if the checks have not all begun within 60 seconds. Work sent before this returns true
  // might still find a free worker.
  bool AllHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_ == holders_.size(); });
  }

 private:
  // Guards `held_` and `open_`, which the holder threads and the test thread share.
  std::mutex mu_;
  // Serves two conditions, "all held" and "opened", hence notify_all and a predicate at each wait.
  std::condition_variable changed_;
  // Checks that have begun; it is not lowered when they end.
  std::size_t held_ = 0;
  bool open_ = false;
  std::vector<std::thread> holders_;
};

TEST_F(UsersServiceTest, PasswordWorkTooBusyToHashIsAnsweredBusyAndNothingIsStored) {
  // The stored hash is compared later as text, so even a new hash of the same password would be
  // noticed.
  const std::string before = models::FindUser(admin_.id)->hashedPassword;
  {
    HeldPasswordWork held(2);  // the process's two workers
    // Without this wait the requests could be hashed before the workers are taken, and would
    // succeed.
    ASSERT_TRUE(held.AllHeld());
    // Neither hash can start within the password work's wait.
    const auto refused = Refused("busy", models::kPasswordWorkBusy);
    EXPECT_EQ(create(userBody("late@example.com")), refused);
    EXPECT_EQ(ask("admin-ui", "users/change_password", {{"password", "password2"}, {"confirmPassword", "password2"}}),
              refused);
  }
  EXPECT_EQ(roles(), (std::vector<std::string>{"super_admin"})) << "no user stored";
  EXPECT_EQ(models::FindUser(admin_.id)->hashedPassword, before);
  // The holder's scope has ended, so its threads are joined and the same request finds a free
  // worker.
  EXPECT_EQ(create(userBody("late@example.com"))["status"], "ok") << "taken again once the work is free";
}

// Walks through the cases that send no mail and the ones that do, using the running number of
// mails as evidence.
TEST_F(UsersServiceTest, ChangedNotificationsAreMailedOnceAMailServerIsSet) {
  // Without a mail server nothing is sent.
  auto body = userBody("quiet@example.com");
  body["notifyPressureAlert"] = true;
  createdId(body);
  ASSERT_TRUE(requestTasksEnded());  // the mail decision comes after the reply

  configureMail();
  body = userBody("none@example.com");
  // Keeps the id for an update further down that again switches nothing on.
  const uint64_t none = createdId(body);  // nothing switched on: no mail
  body = userBody("ann@example.com");
  body["notifyForecast"] = true;
  body["notifyPressureAlert"] = true;
  const uint64_t ann = createdId(body);
  // If one of the two earlier users had been mailed, that mail would stand at index 0 and the
  // address check would fail.
  ASSERT_TRUE(hooks_.WaitForMails(1));
  EXPECT_EQ(hooks_.Mails()[0].email, "ann@example.com");
  // The names come in a fixed order, pressure before forecast, although the body set the forecast
  // first.
  EXPECT_EQ(hooks_.Mails()[0].notifications, (std::vector<std::string>{"pressure_alarm", "forecast"}));

  // The same set again, or none at all, sends nothing.
  ASSERT_EQ(ask("admin-ui", path(ann, "update"), body)["status"], "ok");
  ASSERT_EQ(ask("admin-ui", path(none, "update"), userBody("none@example.com"))["status"], "ok");
  body["notifyForecast"] = false;
  body["notifyPressureAlert"] = false;
  ASSERT_EQ(ask("admin-ui", path(ann, "update"), body)["status"], "ok");
  // That no mail was sent can only be judged once the request tasks have ended; counting right
  // after the replies could be too early.
  ASSERT_TRUE(requestTasksEnded());
  EXPECT_EQ(hooks_.Mails().size(), 1u);

  // A failed mail is logged; the reply was ok.
  hooks_.SetMailResult(Error{"connection refused"});
  TakeLog();
  Json profile = {{"locale", "en"}, {"pressureUnit", "bar"}, {"temperatureUnit", "celsius"},
                  {"notifyTemperatureWarning", true}};
  // Changes to one's own profile are mailed too, and the reply stays "ok" because it does not wait
  // for the mail.
  EXPECT_EQ(ask("admin-ui", "users/update_self", profile)["status"], "ok");
  ASSERT_TRUE(hooks_.WaitForMails(2));
  EXPECT_EQ(hooks_.Mails()[1].notifications, (std::vector<std::string>{"temperature_warning"}));
  // The failure is logged after the mail attempt, so having seen the attempt is not enough to look
  // for the log line.
  ASSERT_TRUE(requestTasksEnded());
  EXPECT_TRUE(Logged("Could not send settings mail: connection refused"));
}

}  // namespace
}  // namespace core::services
