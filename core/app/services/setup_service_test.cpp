/*
 * Drives the first-time setup through requests to a started service and compares the replies with
 * the stored users. The cases cover a creation that closes setup, refused bodies, a time-series
 * store that fails and ten creations at once. A fake takes the place of the administration hooks,
 * so the tests can count clears and choose their result.
 */
#include "core/app/services/setup_service.h"

#include <gtest/gtest.h>

#include "core/app/models/user.h"
#include "core/app/services/admin_hooks_test_support.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

class SetupServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's SetUp, so it has to be asked for
    // here before its client is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Installed before the service starts, so that a clear reaches the fake.
    hooks_.Install();
    service_ = SetupService(client());
    Start(*service_);
  }

  static Json firstUser(const std::string& email) {
    return {{"email", email}, {"password", "password1"}, {"confirmPassword", "password1"}};
  }
  std::vector<std::string> emails() { return models::test::Column(R"(SELECT "email" FROM "users" ORDER BY "id")"); }

  // Declared before the service and so destroyed after it.
  test::FakeAdminHooks hooks_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(SetupServiceTest, TheFirstUserIsASuperAdminWithDefaultsAndCloses) {
  EXPECT_EQ(ask("anyone", "setup/check"), (Json{{"status", "ok"}, {"body", {{"active", true}}}}));
  auto body = firstUser("first@example.com");
  // The body asks for another role and for locations; the reply below shows that neither is taken
  // over.
  body["role"] = "default";
  body["locations"] = {1, 2};
  auto reply = ask("anyone", "users/initial/create", body);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& user = reply["body"]["user"];
  EXPECT_EQ(user["role"], "super_admin");
  EXPECT_EQ(user["locale"], "de");
  EXPECT_EQ(user["pressureUnit"], "bar");
  EXPECT_EQ(user["temperatureUnit"], "celsius");
  EXPECT_TRUE(user["locations"].is_null());
  auto stored = models::FindUser(user["id"].get<uint64_t>());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->VerifyPassword("password1"));
  // The clear runs after the reply, so the test waits for it before counting.
  EXPECT_TRUE(hooks_.WaitForClears(1));
  EXPECT_EQ(hooks_.Clears(), 1);
  EXPECT_TRUE(hooks_.Mails().empty());
  EXPECT_TRUE(models::test::Column(R"(SELECT "id" FROM "user_locations")").empty());

  // With one user stored, the check turns false and a second creation, though its body is valid,
  // is refused and stores nothing.
  EXPECT_EQ(ask("anyone", "setup/check")["body"]["active"], false);
  EXPECT_EQ(ask("other", "users/initial/create", firstUser("second@example.com")),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "you may not create an initial user"}}}}));
  EXPECT_EQ(emails(), (std::vector<std::string>{"first@example.com"}));
}

TEST_F(SetupServiceTest, BodiesAreCheckedInGerman) {
  auto mismatch = firstUser("first@example.com");
  mismatch["confirmPassword"] = "password2";
  auto emptyLocale = firstUser("first@example.com");
  emptyLocale["locale"] = "";
  auto english = firstUser("first@example.com");
  english["Locale"] = "en";  // keys match whatever their case
  english["pressureUnit"] = "kPa";
  struct Case {
    Json body;
    Json errors;
  };
  // Validation errors come as an object from field to message, while a value of the wrong type is
  // answered with one plain string.
  const Case cases[] = {
      {mismatch, {{"confirmPassword", "stimmt nicht überein"}}},
      {emptyLocale, {{"locale", "darf nicht leer sein"}}},
      {english, {{"pressureUnit", "muss ein gültiger Wert sein"}}},
      {{{"email", true}}, "'email' is boolean, not a string"},
  };
  for (const auto& c : cases) {
    auto reply = ask("anyone", "users/initial/create", c.body);
    EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << reply.dump();
  }
  // None of the four refused bodies stored a user or cleared the series, so setup is still open
  // for the request below.
  EXPECT_TRUE(emails().empty());
  EXPECT_EQ(hooks_.Clears(), 0);
  // With a valid unit the same body passes, and "en" in the reply shows that "Locale" kept the
  // default "de" out.
  english["pressureUnit"] = "psi";
  auto reply = ask("anyone", "users/initial/create", english);
  EXPECT_EQ(reply["body"]["user"]["locale"], "en") << reply.dump();
}

TEST_F(SetupServiceTest, AnUnreachableTimeSeriesStoreStillCreatesTheUser) {
  hooks_.SetClearResult(Error{"connection refused"});
  EXPECT_EQ(ask("anyone", "users/initial/create", firstUser("first@example.com"))["status"], "ok");
  ASSERT_TRUE(requestTasksEnded());  // the store is cleared after the reply
  EXPECT_TRUE(Logged("Could not clear victoria timeseries: connection refused"));
  EXPECT_EQ(emails(), (std::vector<std::string>{"first@example.com"}));
}

// Ten requests with different addresses compete, so a duplicate email cannot be what refuses the
// losers. One "ok" and nine "forbidden" make up all ten replies, which leaves no room for a server
// error.
TEST_F(SetupServiceTest, RacingCreationsStoreOneUser) {
  std::vector<Request> requests;
  for (int i = 0; i < 10; ++i) {
    requests.push_back(
        {"setup-" + std::to_string(i), "users/initial/create", firstUser("first" + std::to_string(i) + "@example.com")});
  }
  int created = 0, refused = 0;
  for (const auto& reply : askAll(requests)) {
    if (reply["status"] == "ok") ++created;
    if (reply["status"] == "forbidden") ++refused;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(emails().size(), 1u);
}

}  // namespace
}  // namespace core::services
