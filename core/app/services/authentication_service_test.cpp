/*
 * Drives the authentication service through its requests and checks three things for each: the
 * exact JSON reply, what the sessions and users tables hold afterwards, and at times the log. The
 * base fixture starts the service with the fieldbus login switched off. One derived fixture first
 * piles failed logins on an account, so that further logins have to queue for its password checks;
 * another makes an RSA key pair and signs reset tokens with it. Since login, relogin, disconnect
 * and reset build on stored state, the order of requests within a test matters.
 */
#include "core/app/services/authentication_service.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app/helpers/base64.h"
#include "core/app/models/reset_token.h"
#include "core/app/models/settings.h"
#include "core/app/services/auth_test_support.h"
#include "core/app/services/fieldbus_session.h"
#include "core/app/services/login_throttle.h"
#include "core/app/services/users_service.h"

namespace core::services {
namespace {

using test::Json;

// The service is started only once the base fixture is up, as it talks through that fixture's
// client. It is held in a member so that it outlives each request of the test body.
class AuthServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would run on a fixture that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    // Without these two, a fieldbus pair set in the environment or by an earlier test could answer
    // a login here. Tests that need the pair set both themselves.
    config::Env.App.FieldbusUsername.clear();
    config::Env.App.FieldbusPassword.clear();
    service_ = AuthenticationService(client());
    Start(*service_);
  }

  // The platform is sent even when empty; an empty one is stored as no platform at all.
  Json login(const std::string& clientId, const std::string& email, const std::string& password,
             const std::string& platform = "") {
    return ask(clientId, "auth/login", {{"email", email}, {"password", password}, {"platform", platform}});
  }
  // `errors` is either a text or an object of messages by field. Tests compare the whole reply
  // with this value, so an additional member in a reply fails them too.
  static Json status(const std::string& word, const Json& errors) {
    return {{"status", word}, {"body", {{"errors", errors}}}};
  }
  // Keeps the order in which the reply iterates, so a test can pin the order of the fields and not
  // just their presence.
  static std::vector<std::string> keysOf(const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }

  std::shared_ptr<MQTTServiceMethods> service_;
};

using test::kOk;

TEST_F(AuthServiceTest, LoginAnswersTheSessionAndTheUserInKeyOrder) {
  auto user = makeUser("ann@example.com", "password1", "admin", "de");
  auto reply = login("ui-1", "ann@example.com", "password1", "opcua");
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  const auto& body = reply["body"];
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"userID", "email", "role", "locale", "pressureUnit",
                                                    "temperatureUnit", "token", "gatewayTime"}));
  auto stored = sessionOf("ui-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(body["userID"], user.id);
  EXPECT_EQ(body["email"], "ann@example.com");
  EXPECT_EQ(body["role"], "admin");
  EXPECT_EQ(body["locale"], "de");
  EXPECT_EQ(body["pressureUnit"], "bar");
  EXPECT_EQ(body["temperatureUnit"], "celsius");
  EXPECT_EQ(body["token"], stored->token);
  EXPECT_EQ(stored->token.size(), 36u);
  EXPECT_EQ(stored->platform, "opcua");
  EXPECT_TRUE(stored->active);
  // Logging out removes the row, unlike a disconnect, which only marks it inactive and leaves its
  // token good for a relogin.
  EXPECT_EQ(ask("ui-1", "auth/logout"), kOk);
  EXPECT_FALSE(sessionOf("ui-1"));

  ASSERT_EQ(login("ui-2", "ann@example.com", "password1")["status"], "ok");
  EXPECT_FALSE(sessionOf("ui-2")->platform);
}

TEST_F(AuthServiceTest, RepeatedFailuresBackOffTheGuesserButNotTheOwner) {
  makeUser("guessed@example.com", "password1", "default");
  // All ten must still read "Invalid credentials": from the fifth on the account's checks are
  // merely spaced out, which delays a login but does not change its answer. The refusal comes from
  // the client id's own count, which these ten fill.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(login("guesser", "guessed@example.com", "wrong" + std::to_string(i)),
              status("unauthorized", "Invalid credentials"));
  }
  EXPECT_TRUE(Logged("5 failed logins for guessed@example.com: its password checks are spaced out"));
  // Drops what the ten failures logged, so the log checks below speak of the eleventh login alone.
  TakeLog();
  // The guessing client's eleventh is refused before bcrypt runs, and says
  // why: even the right password is no "Invalid credentials" then.
  EXPECT_EQ(login("guesser", "guessed@example.com", "password1"),
            status("busy", "Too many failed logins from this client, try again later"));
  EXPECT_TRUE(Logged("refused without a password check"));
  EXPECT_FALSE(Logged("Failed password verification"));
  // The owner on another client waits for the account's turn and gets in.
  EXPECT_EQ(login("owner", "guessed@example.com", "password1")["status"], "ok");
}

// Past the account's free failures its checks are 4 s apart: a guesser's
// logins, one client id after the other, each waiting for its turn.
class GuessedAccountTest : public AuthServiceTest {
 protected:
  // Eight client ids fail once each, so the account gets past its five free failures while no
  // client id comes near its own limit. A failed ASSERT leaves only this function, not the calling
  // test.
  void guess(const std::string& email, const std::string& prefix) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(login(prefix + std::to_string(i), email, "wrong")["status"], "unauthorized");
    }
  }
  // Logins sent at once; their reply topics.
  std::vector<std::string> sendLogins(const std::vector<std::string>& clientIds, const std::string& email,
                                      const std::string& password) {
    // The requests keep the order of `clientIds`, so that topic i belongs to client id i;
    // awaitTurnsTaken relies on that pairing.
    std::vector<Request> requests;
    for (const auto& id : clientIds) requests.push_back({id, "auth/login", {{"email", email}, {"password", password}}});
    return sendAll(requests);
  }
  static std::size_t count(const std::vector<Json>& replies, const std::string& status) {
    return std::ranges::count_if(replies, [&](const Json& r) { return r["status"] == status; });
  }
  // How many of the logins were answered "unauthorized" so far.
  std::size_t checked(const std::vector<std::string>& replyTopics) {
    // Reads only what has arrived and does not wait, so logins still queued add nothing.
    // "unauthorized" means that the password was checked, whereas "busy" is a refusal without a
    // check.
    std::size_t n = 0;
    for (const auto& topic : replyTopics) {
      for (const auto& m : messagesOn(topic)) n += m["status"] == "unauthorized";
    }
    return n;
  }
  // Waits until the account took each login's turn: it waits for its turn,
  // was refused without a check, or was answered (a turn at once).
  void awaitTurnsTaken(const std::vector<std::string>& clientIds, const std::vector<std::string>& replyTopics) {
    for (std::size_t i = 0; i < clientIds.size(); ++i) {
      // The closing quote belongs to the search text: without it, "guess-1" would also be found in
      // a line about "guess-10".
      const std::string named = "from client '" + clientIds[i] + "'";
      // Each client id gets a full 60 s of its own, since turns come one after the other.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!Logged(named) && messagesOn(replyTopics[i]).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the account never took " << clientIds[i] << "'s turn";
        // Waits a second at most, then the loop looks at the reply topic again: a login that got
        // its turn at once may be answered without such a log line.
        AwaitLogged(named, std::chrono::seconds(1));
      }
    }
  }
  // Letters, where guess() numbers its client ids: "guess-a" has no failure of its own yet, and
  // awaitTurnsTaken cannot take a log line about "guess-0" for one about these.
  inline static const std::vector<std::string> kGuessers = {"guess-a", "guess-b", "guess-c",
                                                            "guess-d", "guess-e", "guess-f"};
};

TEST_F(GuessedAccountTest, AGuesserOnOneClientIdHoldsOneTurnAndTheOwnerFindsTheNext) {
  makeUser("steady@example.com", "password1", "default");
  // Puts the account past its free failures under "guess-0" to "guess-7", leaving "guess-x"
  // without a failure.
  guess("steady@example.com", "guess-");
  // Five at once from one client id: one waits for a turn, the rest are
  // refused without a check instead of filling the account's queue.
  auto guesses = sendLogins({"guess-x", "guess-x", "guess-x", "guess-x", "guess-x"}, "steady@example.com", "wrong");
  auto owner = sendLogins({"owner-new"}, "steady@example.com", "password1");
  auto replies = repliesOn(guesses);
  // Bounds instead of exact counts, as a second guess may arrive after the first has had its turn.
  // At most two of the five are then checked, which leaves at least three refused.
  EXPECT_GE(count(replies, "busy"), 3u);
  EXPECT_LE(count(replies, "unauthorized"), 2u);
  EXPECT_EQ(repliesOn(owner).front()["status"], "ok") << "the owner's fresh client id waits a turn or two";
}

TEST_F(GuessedAccountTest, AClientIdThatHoldsTheOwnersSessionIsNotHeldBehindTheGuessers) {
  makeUser("known@example.com", "password1", "default");
  // Has to come before the guesses: a success ends the back-off, so logging in afterwards would
  // undo what guess() sets up.
  ASSERT_EQ(login("owner-ui", "known@example.com", "password1")["status"], "ok");
  guess("known@example.com", "guess-");
  // Guessers on more client ids than the account has turns within its
  // longest wait, however slowly they are taken; the owner comes once the
  // account took their turns, as its success ends the back-off.
  std::vector<std::string> guessers;
  // Twelve client ids, "guess-a" to "guess-l"; at 4 s a turn they would need about 48 s if all of
  // them waited.
  for (char c = 'a'; c <= 'l'; ++c) guessers.push_back(std::string("guess-") + c);
  auto guesses = sendLogins(guessers, "known@example.com", "wrong");
  awaitTurnsTaken(guessers, guesses);
  EXPECT_EQ(login("owner-ui", "known@example.com", "password1")["status"], "ok");
  // Must be read right after the owner's reply, before repliesOn waits for the others. If, say, 3
  // guesses were checked by now and 7 are in the end, 4 were still queued when the owner got in.
  const std::size_t checkedBefore = checked(guesses);
  auto replies = repliesOn(guesses);
  EXPECT_LT(checkedBefore, count(replies, "unauthorized")) << "the owner did not wait for the guessers' turns";
  EXPECT_GE(count(replies, "busy"), 1u) << "the guessers still take turns";
}

TEST_F(GuessedAccountTest, AKnownClientIdThatFailsTakesTurnsLikeAnyOther) {
  makeUser("typo@example.com", "password1", "default");
  ASSERT_EQ(login("owner-ui", "typo@example.com", "password1")["status"], "ok");
  guess("typo@example.com", "guess-");
  auto guesses = sendLogins(kGuessers, "typo@example.com", "wrong");
  awaitTurnsTaken(kGuessers, guesses);
  // Its one failure is checked at once; from then on it yields no free
  // guesses, whoever sends under it: it waits behind the guessers' turns.
  EXPECT_EQ(login("owner-ui", "typo@example.com", "wrong")["status"], "unauthorized");
  auto again = login("owner-ui", "typo@example.com", "password1");
  // Both outcomes are right, depending on how long the queue still is: the owner gets a turn after
  // the guessers, or its wait would be too long and it is refused.
  if (again["status"] == "ok") {
    EXPECT_EQ(checked(guesses), count(repliesOn(guesses), "unauthorized"));
  } else {
    // The message blames the account and not the client, as "owner-ui" has just one failure of its
    // own.
    EXPECT_EQ(again, status("busy", "Too many failed logins for this account, try again shortly"));
  }
  // Collects the remaining replies, so that no guess is still queued when the fixture is torn
  // down.
  repliesOn(guesses);
}

TEST_F(AuthServiceTest, FailedLoginsAreRefusedAndEndTheEarlierSession) {
  auto user = makeUser("ann@example.com", "password1", "default");
  // Started only for users/show_self, which needs a session and so shows from outside whether the
  // client still has one.
  auto users = UsersService(client());
  Start(*users);
  const Json invalid = status("unauthorized", "Invalid credentials");
  struct Case {
    const char* name;
    std::size_t failuresBefore;  // of the same client id, each for another unknown e-mail
    std::string email;
    std::string password;
    Json reply;
  };
  const Case cases[] = {
      {"a wrong password", 0, "ann@example.com", "password2", invalid},
      {"an e-mail in another case", 0, "ANN@example.com", "password1", invalid},
      {"an unknown e-mail", 0, "nobody@example.com", "password1", invalid},
      {"the client backing off", LoginThrottle::kFailures, "ann@example.com", "password1",
       status("busy", "Too many failed logins from this client, try again later")},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // A client id per case, "ui-0" to "ui-3", so that the failures of one case do not count
    // towards the back-off of the next.
    const std::string clientId = "ui-" + std::to_string(n);
    for (std::size_t i = 0; i < c.failuresBefore; ++i) {
      // Each failure names another e-mail, so only the client id's count grows and ann's account
      // stays out of it. The failure that reaches the limit is itself still answered "Invalid
      // credentials"; only the next login is "busy".
      ASSERT_EQ(login(clientId, "guess" + std::to_string(i) + "@example.com", "password1"), invalid);
    }
    // Stored as a login stores it: a client that backs off gets none by logging in.
    makeSession(user, clientId);
    // Proves that the session serves before the login, so the "unauthorized" further down can only
    // be the failed login's doing.
    ASSERT_EQ(ask(clientId, "users/show_self")["status"], "ok");
    EXPECT_EQ(login(clientId, c.email, c.password), c.reply);
    EXPECT_FALSE(sessionOf(clientId));
    EXPECT_EQ(ask(clientId, "users/show_self"), status("unauthorized", "No active session found"));
  }
}

TEST_F(AuthServiceTest, BadBodiesAreBadRequestsNamingTheField) {
  makeUser("ann@example.com", "password1", "default");
  // Gives "ui-1" a session that the last line of the test looks for again.
  ASSERT_EQ(login("ui-1", "ann@example.com", "password1")["status"], "ok");
  struct Case {
    const char* path;
    // Sent as it stands through askRaw, which allows bodies with wrong types and missing fields.
    std::string payload;
    Json errors;  // a text, or an object of field messages
  };
  // A wrong type in a login is answered with a text, a blank or overlong value with an object
  // keyed by field; 300 and 65 characters exceed the limits of 256 and 64. A relogin gives one
  // text for a token that is missing, empty, overlong or no string.
  const Case cases[] = {
      {"auth/login", R"({"body":{"email":5,"password":"password1"}})", "'email' is number, not a string"},
      {"auth/login", R"({"body":{"email":"ann@example.com","password":["x"]}})", "'password' is array, not a string"},
      {"auth/login", R"({"body":{"password":"password1"}})", {{"email", "cannot be blank"}}},
      {"auth/login", R"({"body":{"email":")" + std::string(300, 'e') + R"(","password":"p"}})",
       {{"email", "the length must be no more than 256"}}},
      {"auth/login", R"({"body":{"email":"a@b.c","password":"p","platform":")" + std::string(65, 'p') + R"("}})",
       {{"platform", "the length must be no more than 64"}}},
      {"auth/relogin", R"({"body":{"token":7}})", "Could not read token"},
      {"auth/relogin", R"({"body":{}})", "Could not read token"},
      {"auth/relogin", R"({"body":{"token":""}})", "Could not read token"},
      {"auth/relogin", R"({"body":{"token":")" + std::string(65, 't') + R"("}})", "Could not read token"},
      {"auth/reset/verify", R"({"body":{"key":1}})", "Could not parse key"},
      {"auth/reset/use", R"({"body":{"key":[]}})", "'key' is array, not a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askRaw("ui-1", c.path, c.payload), status("bad_request", c.errors)) << c.payload;
  }
  // A body that is no object never reaches the action.
  auto reply = askRaw("ui-1", "auth/login", R"({"body":[1]})");
  EXPECT_EQ(reply["status"], "bad_request");
  EXPECT_NE(reply["body"]["errors"].get<std::string>().find("body"), std::string::npos) << reply.dump();
  // A malformed login is turned down before the client's earlier sessions are removed, so it costs
  // no session, unlike one with wrong credentials.
  EXPECT_TRUE(sessionOf("ui-1"));
}

TEST_F(AuthServiceTest, TheFieldbusPairLogsInWithoutASessionWhileBothSettingsAreSet) {
  // Set while the service is already running: the pair is looked up at each login, so changes take
  // effect without a restart, as the end of this test also relies on.
  config::Env.App.FieldbusUsername = "ethercat";
  config::Env.App.FieldbusPassword = "fieldbus-secret";
  auto reply = login("plc-1", "ethercat", "fieldbus-secret", "");
  ASSERT_EQ(reply["status"], "ok");
  // No token, role or units: this login has no row in the users table, hence user id 0, and
  // nothing that a relogin could resume.
  EXPECT_EQ(keysOf(reply["body"]), (std::vector<std::string>{"userID", "email", "locale", "gatewayTime"}));
  EXPECT_EQ(reply["body"]["userID"], 0);
  EXPECT_EQ(reply["body"]["email"], "ethercat");
  EXPECT_EQ(reply["body"]["locale"], "en");
  EXPECT_FALSE(sessionOf("plc-1"));
  EXPECT_TRUE(fieldbus::IsFieldbusSession("plc-1"));

  // Another client with the pair takes over; logging out ends it.
  ASSERT_EQ(login("plc-2", "ethercat", "fieldbus-secret")["status"], "ok");
  // There is one fieldbus session at a time, and the newest login holds it.
  EXPECT_FALSE(fieldbus::IsFieldbusSession("plc-1"));
  EXPECT_EQ(ask("plc-1", "auth/logout"), status("unauthorized", "No active session found"));
  EXPECT_EQ(ask("plc-2", "auth/logout"), kOk);
  EXPECT_FALSE(fieldbus::IsFieldbusSession("plc-2"));

  const Json invalid = status("unauthorized", "Invalid credentials");
  // Differs from the secret in the case of its last letter only, so the comparison must be
  // case-sensitive.
  EXPECT_EQ(login("plc-1", "ethercat", "fieldbus-secreT"), invalid);
  config::Env.App.FieldbusPassword.clear();
  // With the password setting empty, an empty password would equal it; the login is refused as
  // blank before that can count as a match.
  EXPECT_EQ(login("plc-1", "ethercat", ""), status("bad_request", Json{{"password", "cannot be blank"}}));
  config::Env.App.FieldbusPassword = "fieldbus-secret";
  config::Env.App.FieldbusUsername.clear();
  // Without the username setting, "ethercat" is just an e-mail that no user has.
  EXPECT_EQ(login("plc-1", "ethercat", "fieldbus-secret"), invalid);
}

TEST_F(AuthServiceTest, ReloginResumesAnUnexpiredSessionUnderTheAskingClient) {
  makeUser("ann@example.com", "password1", "default");
  ASSERT_EQ(login("ui-1", "ann@example.com", "password1", "web")["status"], "ok");
  auto first = sessionOf("ui-1")->token;

  // Sent without waiting for an answer, as a disconnect gets none; the loop below polls the stored
  // session instead, for up to 6000 × 10 ms, a minute.
  send("ui-1", "auth/disconnect");
  for (int i = 0; i < 6000 && sessionOf("ui-1")->active; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sessionOf("ui-1")->active);
  // An inactive session no longer authorizes requests, though its row and token remain for a
  // relogin.
  EXPECT_EQ(ask("ui-1", "auth/logout"), status("unauthorized", "No active session found"));

  auto reply = ask("ui-2", "auth/relogin", {{"token", first}});
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto resumed = sessionOf("ui-2");
  ASSERT_TRUE(resumed);
  // A relogin issues a new session with its own token and takes over the platform of the old one,
  // which the request does not name.
  EXPECT_NE(resumed->token, first);
  EXPECT_EQ(reply["body"]["token"], resumed->token);
  EXPECT_EQ(resumed->platform, "web");
  EXPECT_TRUE(resumed->active);
  // The old session row is still there, so its token still serves.
  EXPECT_TRUE(sessionOf("ui-1"));
  EXPECT_EQ(ask("ui-3", "auth/relogin", {{"token", first}})["status"], "ok");

  // Expires the row of "ui-2" alone, in the database, so the test need not wait for a session to
  // run out.
  exec(R"(UPDATE "sessions" SET "expires_at" = now() - interval '1 second' WHERE "client_id" = 'ui-2')");
  EXPECT_EQ(ask("ui-4", "auth/relogin", {{"token", resumed->token}}), status("unauthorized", "Invalid token"));
  // A well-formed token that no session has gets the same answer as an expired one, so the reply
  // does not tell them apart.
  EXPECT_EQ(ask("ui-4", "auth/relogin", {{"token", "00000000-0000-4000-8000-000000000000"}}),
            status("unauthorized", "Invalid token"));
}

TEST_F(AuthServiceTest, DisconnectDeactivatesWithoutReplyAndCleansUpInactiveExpiredSessions) {
  auto user = makeUser("ann@example.com", "password1", "default");
  makeSession(user, "gone");
  makeSession(user, "stale");
  makeSession(user, "live");
  // Of the three sessions only this one is both inactive and expired. "gone" turns inactive but
  // has not expired, and "live" is neither, so both must survive the cleanup.
  exec(R"(UPDATE "sessions" SET "active" = false, "expires_at" = now() - interval '1 hour'
          WHERE "client_id" = 'stale')");
  config::Env.App.FieldbusUsername = "ethercat";
  config::Env.App.FieldbusPassword = "fieldbus-secret";
  // The client id now has a stored session and the fieldbus session; one disconnect has to end
  // both.
  fieldbus::SetFieldbusSession("gone", "");
  send("gone", "auth/disconnect");
  // Waits for the cleanup only. The checks after it look once, so they count on the service having
  // deactivated "gone" and ended its fieldbus session by the time "stale" is removed.
  for (int i = 0; i < 6000 && sessionOf("stale"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sessionOf("stale"));
  EXPECT_FALSE(sessionOf("gone")->active);
  EXPECT_TRUE(sessionOf("live")->active);
  EXPECT_FALSE(fieldbus::IsFieldbusSession("gone"));
  // Nothing was answered: the next reply is the first on this client.
  EXPECT_EQ(ask("gone", "auth/logout")["status"], "unauthorized");
}

// Reset keys signed by the openssl command, as the vendor's tool does.
class ResetKeyTest : public AuthServiceTest {
 protected:
  // Makes a key pair per test in a folder of its own and hands the service the public half; the
  // private half stays in the folder for sign().
  void SetUp() override {
    AuthServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/kyv-auth-reset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(shell("openssl genrsa -out key.pem 2048 && openssl rsa -in key.pem -pubout -out pub.pem"), 0);
    config::Env.App.ResetPublicKey = slurp("pub.pem");
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no folder was made and `dir_` is
    // still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    AuthServiceTest::TearDown();
  }
  int shell(const std::string& cmd) {
    // The parentheses make the redirection cover a whole chain of commands. The result is 0 only
    // if changing the folder and the chain both succeed.
    return std::system(("cd '" + dir_.string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
  }
  // Binary, as a signature may hold any byte, NUL included.
  std::string slurp(const std::string& name) {
    std::ostringstream s;
    s << std::ifstream(dir_ / name, std::ios::binary).rdbuf();
    return s.str();
  }
  std::string sign(const std::string& token) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / "token", std::ios::binary) << token;
    EXPECT_EQ(shell("openssl dgst -sha256 -sign key.pem -out token.sig token"), 0);
    // A key is the token followed by its raw signature, encoded as one. A 40-byte token and the
    // 256-byte signature of a 2048-bit key make 296 bytes, or 396 characters in Base64.
    return helpers::Base64Encode(token + slurp("token.sig"));
  }
  std::string shownToken() {
    auto reply = ask("setup", "auth/reset/show");
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    return reply["body"]["token"].get<std::string>();
  }
  // "setup" never logs in: setting up the account has to work without a session.
  Json use(const std::string& key, const std::string& email, const std::string& password,
           const std::string& confirmation) {
    return ask("setup", "auth/reset/use",
               {{"key", key}, {"email", email}, {"password", password}, {"confirmPassword", confirmation}});
  }

  std::filesystem::path dir_;
};

TEST_F(ResetKeyTest, ASignedTokenMakesASuperAdminOnceAndIsThenWorthless) {
  auto token = shownToken();
  EXPECT_EQ(token.size(), 40u);
  // Showing the token again does not replace it, so a key signed for it stays good until it is
  // used.
  EXPECT_EQ(shownToken(), token);
  auto key = sign(token);
  EXPECT_EQ(ask("setup", "auth/reset/verify", {{"key", key}}), kOk);
  EXPECT_EQ(ask("setup", "auth/reset/verify", {{"key", ""}}),
            status("bad_request", "Invalid key: signed string is too short"));
  // The signature itself is genuine, but it covers 41 bytes that are not the stored token.
  EXPECT_EQ(ask("setup", "auth/reset/verify", {{"key", sign(token + "x")}}),
            status("bad_request", "Invalid key: key does not match token"));

  EXPECT_EQ(use(key, "new@example.com", "1234567", "1234567"),
            status("bad_request", {{"password", "muss mindestens 8 Zeichen lang sein"}}))
      << "German messages";
  // Neither verifying a key nor a refused use spends the token, so the same key can be tried again
  // after a mistyped password.
  EXPECT_EQ(shownToken(), token);

  ASSERT_EQ(use(key, "new@example.com", "password1", "password1"), kOk);
  auto q = models::UsersQuery();
  auto made = models::FindUsers(q);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].email, "new@example.com");
  EXPECT_EQ((*made)[0].role, "super_admin");
  // The request carries no locale or units, so these are the defaults for a new account.
  EXPECT_EQ((*made)[0].locale, "de");
  EXPECT_EQ((*made)[0].pressureUnit, "bar");
  EXPECT_EQ((*made)[0].temperatureUnit, "celsius");
  EXPECT_TRUE((*made)[0].VerifyPassword("password1"));

  // The first use deleted the token that this key was signed for; asking again then yields a new
  // one.
  EXPECT_EQ(use(key, "new@example.com", "password2", "password2")["status"], "bad_request");
  EXPECT_NE(shownToken(), token);
}

TEST_F(ResetKeyTest, PasswordsBcryptWouldCutShortAreRefused) {
  const std::string kTooLong = "darf h\u00f6chstens 72 Bytes lang sein und kein NUL-Zeichen enthalten";
  struct Case {
    const char* name;
    std::string password;
    Json errors;  // null: accepted
  };
  const Json tooLong = {{"password", kTooLong}};
  // The limit counts bytes, so 72 is the last length to pass. The password with the NUL has only
  // 13 characters and is refused for that character, not for its length.
  const Case cases[] = {
      {"72 bytes", std::string(72, 'p'), nullptr},
      {"73 bytes", std::string(73, 'p'), tooLong},
      {"512 bytes", std::string(512, 'p'), tooLong},
      // Refused with the envelope, before any field is read.
      {"a NUL byte", std::string("password") + '\0' + "tail", "Could not parse request: 'password' holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs anew in each round, because the accepted first case uses up its token.
    auto reply = use(sign(shownToken()), "new@example.com", c.password, c.password);
    if (c.errors.is_null()) {
      EXPECT_EQ(reply, kOk);
    } else {
      EXPECT_EQ(reply, status("bad_request", c.errors));
    }
  }
  auto q = models::UsersQuery();
  auto users = models::FindUsers(q);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u);
  // The refused cases name the same e-mail as the accepted one, so this also shows that none of
  // them replaced its password.
  EXPECT_TRUE((*users)[0].VerifyPassword(std::string(72, 'p')));
  // Nothing past the 72nd byte counts, so nothing longer may log in as it.
  EXPECT_EQ(models::test::Column(
                R"(SELECT count(*) FROM "users" WHERE "hashed_password" = '' OR "hashed_password" IS NULL)"),
            std::vector<std::string>{"0"});
}

TEST_F(ResetKeyTest, AnExistingUserKeepsItsFieldsAndBecomesSuperAdmin) {
  // "en" differs from the "de" a new account gets, so a locale that was overwritten would show.
  auto user = makeUser("dee@example.com", "password1", "default", "en");
  ASSERT_EQ(use(sign(shownToken()), "dee@example.com", "password2", "password2"), kOk);
  auto stored = models::FindUser(user.id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->role, "super_admin");
  EXPECT_EQ(stored->locale, "en");
  EXPECT_TRUE(stored->VerifyPassword("password2"));
}

TEST_F(ResetKeyTest, WhenTheTokenCannotBeDeletedNothingIsStored) {
  auto user = makeUser("dee@example.com", "password1", "default");
  auto key = sign(shownToken());
  // Raising an error before the delete makes removing the token fail. Changing the user and
  // spending the token must succeed or fail together, or the key could be used again.
  exec(R"(CREATE FUNCTION keep_rows() RETURNS trigger LANGUAGE plpgsql AS
          $$ BEGIN RAISE EXCEPTION 'settings are read-only'; END $$)");
  exec(R"(CREATE TRIGGER keep_settings BEFORE DELETE ON "settings" FOR EACH ROW EXECUTE FUNCTION keep_rows())");
  EXPECT_EQ(use(key, "dee@example.com", "password2", "password2"),
            status("server_error", "An error occurred while saving user"));
  // The first use would have changed an existing user, this one would add a new one; both have to
  // be undone.
  EXPECT_EQ(use(key, "fresh@example.com", "password2", "password2")["status"], "server_error");
  auto stored = models::FindUser(user.id);
  EXPECT_EQ(stored->role, "default");
  EXPECT_TRUE(stored->VerifyPassword("password1"));
  auto q = models::UsersQuery();
  EXPECT_EQ(models::FindUsers(q)->size(), 1u);
}

}  // namespace
}  // namespace core::services
