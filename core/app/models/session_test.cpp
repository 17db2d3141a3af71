/*
 * Tests sessions against the test database: creation, ownership, the filters and the clean-up. The
 * fixture saves one owner before each test, and the tests store sessions under telling client ids,
 * then compare which ids a query finds.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/lib/log/db_wrapper.h"

namespace core::models::test {
namespace {

class SessionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    owner = NewUser("ann@example.com", "correct horse");
    owner.role = "default";
    ASSERT_TRUE(owner.Save());
  }

  // Saves twice because the first insert makes the session active whatever the struct says; only
  // the update that follows can store an inactive one.
  Session stored(const std::string& client, bool active, Time expiresAt) {
    Session s = GenerateSession(client, owner, std::nullopt);
    s.expiresAt = expiresAt;
    EXPECT_TRUE(s.Save());
    s.active = active;
    EXPECT_TRUE(s.Save());
    return s;
  }

  // The ids come back sorted, so expectations list them alphabetically and not in the order they
  // were stored.
  std::vector<std::string> clients(const Query& q) {
    return SortedTexts(FindSessions(q), [](const Session& s) { return s.clientID; });
  }

  User owner;
};

TEST_F(SessionTest, NewSessionIsActiveOnceStoredAndItsTokenNeverLogged) {
  Time before = Now();
  Session s = GenerateSession("client-1", owner, "web");
  // The fixed 4 is the UUID version and [89ab] its variant digit.
  EXPECT_TRUE(std::regex_match(s.token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.token;
  EXPECT_NE(GenerateSession("client-1", owner, "web").token, s.token);
  // The session reads the clock itself, so its expiry is checked between a time taken before and
  // one taken after.
  EXPECT_GE(s.expiresAt, before + kSessionLifetime);
  EXPECT_LE(s.expiresAt, Now() + kSessionLifetime);
  EXPECT_FALSE(s.active);
  // Empties the log, so that the lines checked below come from the Save alone.
  TakeLog();
  ASSERT_TRUE(s.Save());
  EXPECT_TRUE(s.active);
  auto logged = TakeLog();
  ASSERT_FALSE(logged.empty()) << "nothing was logged";
  for (const auto& l : logged) {
    EXPECT_EQ(l.find(s.token), std::string::npos) << l;
    // Asking for the redaction mark as well shows that the statement's values were logged and
    // masked, not merely left out.
    EXPECT_NE(l.find(log::kRedactedText), std::string::npos) << l;
  }
  EXPECT_EQ(Column(R"(SELECT "active"::text || "platform" || "user_id" FROM "sessions")"),
            std::vector<std::string>{"trueweb" + std::to_string(owner.id)});
  EXPECT_EQ(s.GetUser().email, "ann@example.com");

  // The client id is bound to one session.
  Session twin = GenerateSession("client-1", owner, std::nullopt);
  TakeLog();
  EXPECT_FALSE(twin.Save());
  EXPECT_TRUE(Logged("Could not save session due to following errors:"));
}

TEST_F(SessionTest, OwnerGoneGivesTheEmptyUser) {
  Session s = stored("c", true, Now() + std::chrono::hours(1));
  ASSERT_TRUE(DB().Exec(R"(DELETE FROM "users")").ok());
  EXPECT_EQ(s.GetUser().id, 0u);
  // Deleting the user removed its session row too, yet `s` still carries the old user id, which is
  // what GetUser is tested with.
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "sessions")"), std::vector<std::string>{"0"});
}

TEST_F(SessionTest, AliveAndExpiredAtTheBoundary) {
  Time now = Now();
  // One microsecond to either side of `now` pins down the strict comparisons: "at" must appear in
  // neither the alive nor the expired list.
  stored("before", true, now - std::chrono::microseconds(1));
  stored("at", true, now);
  stored("after", false, now + std::chrono::microseconds(1));
  Query alive = SessionsQuery(), expired = SessionsQuery(), actives = SessionsQuery(), inactives = SessionsQuery();
  EXPECT_EQ(clients(Alive(alive, now)), std::vector<std::string>{"after"});
  EXPECT_EQ(clients(Expired(expired, now)), std::vector<std::string>{"before"});
  EXPECT_EQ(clients(Actives(actives)), (std::vector<std::string>{"at", "before"}));
  EXPECT_EQ(clients(Inactives(inactives)), std::vector<std::string>{"after"});
  Query both = SessionsQuery();
  // The conditions add up: "after" is alive but inactive, and the two active sessions are not
  // alive, so nothing is left.
  EXPECT_EQ(clients(Actives(Alive(both, now))), std::vector<std::string>{});
}

TEST_F(SessionTest, CleanupDeletesOnlyInactiveAndExpired) {
  Time now = Now();
  stored("inactive-expired", false, now - std::chrono::seconds(1));
  // Expiry at exactly `now` does not count as expired, so this one survives.
  stored("inactive-at-expiry", false, now);
  stored("inactive-alive", false, now + std::chrono::hours(1));
  stored("active-expired", true, now - std::chrono::hours(1));
  ASSERT_TRUE(CleanupSessions(now).ok());
  EXPECT_EQ(clients(SessionsQuery()),
            (std::vector<std::string>{"active-expired", "inactive-alive", "inactive-at-expiry"}));
}

TEST_F(SessionTest, FoundAndDeletedByClientIdOrToken) {
  Session a = stored("client-a", true, Now() + std::chrono::hours(1));
  Session b = stored("client-b", false, Now() - std::chrono::hours(1));
  Query byToken = SessionsQuery();
  auto found = FirstSession(ByToken(byToken, b.token));
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->clientID, "client-b");
  EXPECT_FALSE(found->active);
  // Equality without tolerance shows that the expiry comes back from the database unchanged.
  EXPECT_EQ(found->expiresAt, b.expiresAt);
  Query unknown = SessionsQuery();
  EXPECT_EQ(FirstSession(ByToken(unknown, "nope")).message(), kRecordNotFound);

  Query byClient = SessionsQuery();
  ASSERT_TRUE(DeleteSessions(ByClientID(byClient, "client-a")).ok());
  EXPECT_EQ(clients(SessionsQuery()), std::vector<std::string>{"client-b"});
}

}  // namespace
}  // namespace core::models::test
