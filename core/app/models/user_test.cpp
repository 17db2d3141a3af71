/*
 * Checks the user model's validation, password hashing, storage, JSON form, rights and query
 * builders. The UserTest cases run on the DbTest fixture and store real rows, while the
 * UserRulesTest cases work on users in memory alone. Many start from validUser, which passes
 * validation, and change just what they are about, so an unexpected error points at that change.
 * Where a method both answers and logs, the log is taken just before the call, so that the later
 * check concerns that call.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/record.h"
#include "core/app/models/user.h"
#include "core/app/models/user_json.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/log/db_wrapper.h"

namespace core::models::test {
namespace {

// Nothing is stored until a test calls Save. The hash is mere text that no password verifies
// against; it is enough because Validate only asks for a non-empty one. Two users stored in one
// test need different addresses, as the column is unique.
User validUser(std::string email = "ann@example.com") {
  User u;
  u.email = std::move(email);
  u.hashedPassword = "$2b$04$hash";
  u.role = "admin";
  u.locale = "en";
  u.pressureUnit = "bar";
  u.temperatureUnit = "celsius";
  return u;
}

using UserTest = DbTest;

// A field reports the first rule it fails, so an empty address yields the required error alone,
// although it is also too short.
TEST_F(UserTest, ValidationReportsEveryFailingFieldAtOnce) {
  EXPECT_EQ(CodesOf(User{}.Validate()), (Codes{{"email", "validation_required"},
                                             {"password", "validation_required"},
                                             {"role", "validation_required"},
                                             {"locale", "validation_required"},
                                             {"pressureUnit", "validation_required"},
                                             {"temperatureUnit", "validation_required"}}));
  // None of these values is empty, so the second rule of each field decides. The address "ab" has
  // 2 bytes and no at sign; the length rule stands before the e-mail rule and is the one reported.
  User u = validUser("ab");
  u.role = "guest";
  u.locale = "engl";
  u.pressureUnit = "kPa";
  u.temperatureUnit = "kelvin";
  auto errors = u.Validate();
  EXPECT_EQ(CodesOf(errors), (Codes{{"email", "validation_length_out_of_range"},
                                  {"role", "validation_in_invalid"},
                                  {"locale", "validation_length_out_of_range"},
                                  {"pressureUnit", "validation_in_invalid"},
                                  {"temperatureUnit", "validation_in_invalid"}}));
  // The limits travel as text beside the code, ready to be put into the placeholders of a
  // translated message.
  EXPECT_EQ(std::get<i18n::CodedError>(errors.at("email")).params, (i18n::Sub{{"min", "3"}, {"max", "256"}}));
}

TEST_F(UserTest, ValidationErrorsTranslateWithTheirParameters) {
  // The repository's own translation files are loaded, so a message changed there must be changed
  // in the expectations below too.
  ASSERT_TRUE(i18n::SetupI18n(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n").ok());
  User u = validUser("ab");
  u.role = "guest";
  u.locale = "";
  auto errors = u.ValidateWithPassword("short", "other");
  // The five are email, role, locale, password ("short" has 5 bytes) and confirmPassword ("other"
  // differs from it).
  ASSERT_EQ(errors.size(), 5u);
  auto en = i18n::Translator("en")->TranslateValidation(errors);
  EXPECT_EQ(std::get<i18n::CodedError>(en.at("email")).message, "the length must be between 3 and 256");
  EXPECT_EQ(std::get<i18n::CodedError>(en.at("password")).message, "the length must be no less than 8");
  // The German wording is left free. A text must only be free of message keys and of placeholders
  // that were not filled in.
  for (const auto& [key, e] : i18n::Translator("de")->TranslateValidation(errors)) {
    const auto& text = std::get<i18n::CodedError>(e).message;
    EXPECT_EQ(text.find("models.errors"), std::string::npos) << key;
    EXPECT_EQ(text.find("{{"), std::string::npos) << key;
  }
}

TEST_F(UserTest, FieldRulesOneByOne) {
  // The changes are plain function pointers, which works as long as the lambdas capture nothing.
  // The expected codes are compared as a whole, so an extra error on an untouched field fails the
  // case too.
  struct Case {
    const char* name;
    void (*change)(User&);
    Codes expected;
  };
  // The long address is 245 letters plus the 12 bytes of "@example.com", 257 in all and one above
  // the limit. The role "fieldbus" has rights of its own in the role tables, yet validation
  // refuses it for a user.
  for (const auto& c : std::vector<Case>{
           {"valid", [](User&) {}, {}},
           {"no at sign", [](User& u) { u.email = "ann.example.com"; }, {{"email", "validation_is_email"}}},
           {"257 bytes", [](User& u) { u.email = std::string(245, 'a') + "@example.com"; },
            {{"email", "validation_length_out_of_range"}}},
           {"locale e", [](User& u) { u.locale = "e"; }, {{"locale", "validation_length_out_of_range"}}},
           {"locale deu", [](User& u) { u.locale = "deu"; }, {}},
           {"psi fahrenheit", [](User& u) { u.pressureUnit = "psi", u.temperatureUnit = "fahrenheit"; }, {}},
           {"super_admin", [](User& u) { u.role = "super_admin"; }, {}},
           {"fieldbus is not stored", [](User& u) { u.role = "fieldbus"; }, {{"role", "validation_in_invalid"}}},
           {"no hash", [](User& u) { u.hashedPassword.clear(); }, {{"password", "validation_required"}}},
       }) {
    // A new user for each case keeps one change from leaking into the next.
    User u = validUser();
    c.change(u);
    EXPECT_EQ(CodesOf(u.Validate()), c.expected) << c.name;
  }
}

TEST_F(UserTest, EmailMustBelongToNoOtherUser) {
  User ann = validUser("ann@example.com"), bob = validUser("bob@example.com");
  ASSERT_TRUE(ann.Save());
  ASSERT_TRUE(bob.Save());
  EXPECT_TRUE(ann.Validate().empty());  // keeps its own address
  // Changed in memory only: the look-up finds bob's row, whose id is not ann's. The unsaved user
  // below meets the same row and is refused for the same reason.
  ann.email = "bob@example.com";
  EXPECT_EQ(CodesOf(ann.Validate()), (Codes{{"email", "validation_uniqueness"}}));
  EXPECT_EQ(CodesOf(validUser("bob@example.com").Validate()), (Codes{{"email", "validation_uniqueness"}}));
  // The unique column refuses what validation was not asked about.
  TakeLog();
  EXPECT_FALSE(ann.Save());
  EXPECT_TRUE(Logged("Could not save user due to following errors:"));
}

TEST_F(UserTest, PasswordAndConfirmation) {
  struct Case {
    const char* password;
    const char* confirmation;
    Codes expected;
  };
  // Two empty texts match each other, but the required rule comes first for both fields. "seven77"
  // is confirmed correctly, so just its 7 bytes are reported, and "Secret-8" shows that the
  // comparison heeds case.
  for (const auto& c : {Case{"secret-8", "secret-8", {}}, Case{"", "", {{"password", "validation_required"}, {"confirmPassword", "validation_required"}}},
                        Case{"seven77", "seven77", {{"password", "validation_length_too_short"}}},
                        Case{"Secret-8", "secret-8", {{"confirmPassword", "validation_match"}}}}) {
    User u = validUser();
    u.hashedPassword.clear();  // not looked at here
    EXPECT_EQ(CodesOf(u.ValidateWithPassword(c.password, c.confirmation)), c.expected) << c.password;
  }
}

TEST_F(UserTest, PasswordsHashAtCostTenAndVerifyInEveryBcryptForm) {
  User u = NewUser("ann@example.com", "correct horse");
  // The first seven characters of a bcrypt hash hold its variant and its cost; the salt and digest
  // follow.
  EXPECT_EQ(u.hashedPassword.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(u.VerifyPassword("correct horse"));
  TakeLog();
  EXPECT_FALSE(u.VerifyPassword("correct horsE"));
  EXPECT_TRUE(Logged("Failed password verification for ann@example.com:"));

  // Hashes made elsewhere: another cost, the older prefixes.
  crypt_data data{};
  // Calling crypt_r directly gives a hash that does not come from the model's own hashing. Cost 4
  // is the lowest bcrypt allows and keeps the test quick. The result points into data, so it is
  // copied into a string at once.
  std::string cost4 = crypt_r("pw-of-old", "$2a$04$abcdefghijklmnopqrstuu", &data);
  // For an ASCII password these variants compute the same digest, so replacing the four characters
  // of the prefix turns one hash into three valid ones.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    User old;
    old.hashedPassword = std::string(prefix) + cost4.substr(4);
    EXPECT_TRUE(old.VerifyPassword("pw-of-old")) << old.hashedPassword;
    EXPECT_FALSE(old.VerifyPassword("pw-of-new")) << old.hashedPassword;
  }
  // An account without a hash must refuse every password; an empty one must not count as equal to
  // the empty hash.
  User none;
  EXPECT_FALSE(none.VerifyPassword(""));
}

TEST_F(UserTest, SaveReadsDefaultsBackAndNeverLogsTheHash) {
  User u = NewUser("ann@example.com", "correct horse");
  u.role = "default";
  // Taken once before both saves, so the lines examined below cover the insert as well as the
  // update.
  TakeLog();
  ASSERT_TRUE(u.Save());
  // The test sets neither locale nor units; after the save the object must hold what the row
  // holds.
  EXPECT_EQ(u.locale, "en");
  EXPECT_EQ(u.pressureUnit, "bar");
  EXPECT_EQ(u.temperatureUnit, "celsius");
  u.notifyForecast = true;
  ASSERT_TRUE(u.Save());
  auto logged = TakeLog();
  // Without this an empty log would pass the loop below without checking anything.
  ASSERT_FALSE(logged.empty()) << "nothing was logged";
  for (const auto& l : logged) {
    // The search skips the "$2b$10$" prefix and looks for salt and digest, the part that must stay
    // out of the log. The mark required next shows that the value was replaced and not that the
    // statement went unlogged.
    EXPECT_EQ(l.find(u.hashedPassword.substr(7)), std::string::npos) << l;
    EXPECT_NE(l.find(log::kRedactedText), std::string::npos) << l;
  }
  auto back = FindUser(u.id);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(back->notifyForecast);
  EXPECT_EQ(back->hashedPassword, u.hashedPassword);
  // No user was stored after this one, so the next id is free.
  EXPECT_EQ(FindUser(u.id + 1).message(), kRecordNotFound);
}

TEST(UserRulesTest, JsonFormLeavesTheHashOut) {
  using namespace std::chrono;
  User u = validUser();
  u.id = 3;
  u.notifyForecast = true;
  u.locationIDs = {4, 9};
  u.createdAt = Time{sys_days{2024y / March / 5}} + 14h + 7min + 9s + 500ms;
  // The whole text is compared, so a key that is added, moved or dropped fails as well. The half
  // second appears as ".5" without trailing zeros.
  EXPECT_EQ(UserJson(u).dump(),
            R"({"id":3,"email":"ann@example.com","role":"admin","locale":"en","pressureUnit":"bar",)"
            R"("temperatureUnit":"celsius","notifyTemperatureAlert":false,"notifyTemperatureWarning":false,)"
            R"("notifyPressureAlert":false,"notifyPressureWarning":false,"notifyBatteryWarning":false,)"
            R"("notifyForecast":true,"createdAt":"2024-03-05T14:07:09.5Z","locations":[4,9]})");
  // A time on the full second is written without any fraction.
  u.createdAt = Time{sys_days{2024y / March / 5}};
  EXPECT_EQ(UserJson(u)["createdAt"], "2024-03-05T00:00:00Z");
}

TEST(UserRulesTest, Identifier) {
  struct Case {
    uint64_t id;
    const char* email;
    const char* expected;
  };
  for (const auto& c : {Case{12, "a@b.de", "12#a@b.de"}, Case{7, "abcdefghijkl@xyz.com", "7#abcdefghijkl"},
                        Case{123456, "ab@cd.ef", "123456#ab@cd.e"}, Case{0, "", "0#"}}) {
    User u;
    u.id = c.id;
    u.email = c.email;
    EXPECT_EQ(u.Identifier(), c.expected) << c.email;
  }
}

TEST(UserRulesTest, NotificationSettingsInFixedOrder) {
  User u;
  EXPECT_TRUE(u.NotificationSettings().empty());
  // The forecast flag is named first but comes out last: the order belongs to the method, not to
  // the caller. Note that the Alert flags are reported under names ending in "_alarm".
  u.notifyForecast = u.notifyPressureWarning = true;
  EXPECT_EQ(u.NotificationSettings(), (std::vector<std::string>{"pressure_warning", "forecast"}));
  u.notifyTemperatureAlert = u.notifyTemperatureWarning = u.notifyPressureAlert = u.notifyBatteryWarning = true;
  EXPECT_EQ(u.NotificationSettings(),
            (std::vector<std::string>{"pressure_alarm", "pressure_warning", "temperature_alarm", "temperature_warning",
                                      "battery_warning", "forecast"}));
}

TEST(UserRulesTest, RightsFollowTheRoleTables) {
  struct Case {
    const char* role;
    const char* action;
    const char* resource;
    bool can;
  };
  // The roles are not a ladder: "super_admin" lacks the download of "remote_update" that
  // "fieldbus" has. An unknown role, an empty one and an unknown resource are plain refusals, not
  // errors.
  for (const auto& c : {Case{"admin", "update", "tool_configs", true}, Case{"admin", "create", "users", false},
                        Case{"super_admin", "update", "tool_configs", true}, Case{"super_admin", "create", "users", true},
                        Case{"default", "update_self", "users", true}, Case{"default", "update", "users", false},
                        Case{"fieldbus", "activate", "tools", true}, Case{"fieldbus", "show", "tools", false},
                        Case{"fieldbus", "download", "remote_update", true}, Case{"super_admin", "download", "remote_update", false},
                        Case{"guest", "show", "tools", false}, Case{"", "show", "tools", false},
                        Case{"super_admin", "show", "nothing", false}}) {
    User u;
    u.role = c.role;
    EXPECT_EQ(u.Can(c.action, c.resource), c.can) << c.role << " " << c.action << " " << c.resource;
    // Must agree with Can in each case and, on refusal, name the action and the resource.
    Status s = u.MustBeAbleTo(c.action, c.resource);
    EXPECT_EQ(s.ok(), c.can);
    if (!c.can) {
      EXPECT_EQ(s.message(), std::string("user cannot ") + c.action + " " + c.resource);
    }
  }
}

// Sorting makes the comparison independent of the order in which the database returns the rows.
std::vector<std::string> emails(const Query& q) {
  return SortedTexts(FindUsers(q), [](const User& u) { return u.email; });
}

TEST_F(UserTest, MailRecipientsWaitForTheirCoolDown) {
  User ann = validUser("ann@example.com"), bob = validUser("bob@example.com");
  ann.notifyPressureAlert = true;
  ASSERT_TRUE(ann.Save());
  ASSERT_TRUE(bob.Save());
  // The row is created now but last updated ten minutes ago, which tells the two columns apart:
  // the cool-down has to count from updated_at.
  Exec("INSERT INTO notifications (type, reference_type, reference_identifier, user_id, created_at, updated_at) "
       "VALUES ('alarm', 'sensor', 'S1', " + std::to_string(ann.id) + ", now(), now() - interval '10 minutes')");
  struct Case {
    const char* kind;
    const char* ref;
    const char* device;
    int64_t coolDown;
    std::vector<std::string> expected;
  };
  std::vector<std::string> both{"ann@example.com", "bob@example.com"};
  // Ten minutes lie within 86400 seconds, so ann is held back, but beyond 300, so she is due
  // again. In the middle three cases the kind, the reference type or the identifier differs, and
  // her notification does not count.
  for (const auto& c : std::vector<Case>{{"alarm", "sensor", "S1", 86400, {"bob@example.com"}},
                                         {"alarm", "sensor", "S2", 86400, both},
                                         {"warning", "sensor", "S1", 86400, both},
                                         {"alarm", "tool", "S1", 86400, both},
                                         {"alarm", "sensor", "S1", 300, both}}) {
    // Each case starts from a new query, so no condition of an earlier one can remain in it.
    Query q = UsersQuery();
    EXPECT_EQ(emails(NotificationRecipient(q, c.kind, c.ref, c.device, std::chrono::seconds(c.coolDown))), c.expected)
        << c.kind << " " << c.ref << " " << c.device << " " << c.coolDown;
  }
  Query alarmed = UsersQuery();
  EXPECT_EQ(emails(NotifyOn(alarmed, Notify::PressureAlert)), std::vector<std::string>{"ann@example.com"});
  Query none = UsersQuery();
  // Both conditions must hold at once: ann wants the alert but is cooling down, bob is free but
  // has not asked for it.
  EXPECT_TRUE(emails(NotifyOn(NotificationRecipient(none, "alarm", "sensor", "S1", std::chrono::hours(24)),
                              Notify::PressureAlert))
                  .empty());
}

TEST_F(UserTest, LocationsOfAUser) {
  Exec("INSERT INTO factories (id, name, created_at, updated_at) VALUES (1, 'f', now(), now())");
  // Location 2 is never assigned to the user, so it tells "assigned" from "all" below.
  Exec("INSERT INTO locations (id, name, factory_id, created_at, updated_at) VALUES "
       "(1, 'l1', 1, now(), now()), (2, 'l2', 1, now(), now()), (3, 'l3', 1, now(), now())");
  User u = validUser();
  ASSERT_TRUE(u.Save());
  Exec("INSERT INTO user_locations (location_id, user_id, created_at, updated_at) VALUES (1, " +
       std::to_string(u.id) + ", now(), now()), (3, " + std::to_string(u.id) + ", now(), now())");
  // The statement is run by hand to append an ordering by name. A failed query yields an empty
  // list, which the comparisons below then report.
  auto names = [](const Query& q) {
    auto st = q.Select({"name"});
    auto rows = DB().Exec(st.sql + R"( ORDER BY "locations"."name")", st.params);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : rows->rows) out.push_back(r.at(0).value_or(""));
    return out;
  };
  EXPECT_EQ(names(u.QueryLocations()), (std::vector<std::string>{"l1", "l3"}));
  // The role is changed in memory only, so the query must follow the object's role, not the stored
  // one. A "super_admin" gets l2 too, without an assignment.
  u.role = "super_admin";
  EXPECT_EQ(names(u.QueryLocations()), (std::vector<std::string>{"l1", "l2", "l3"}));
}

}  // namespace
}  // namespace core::models::test
