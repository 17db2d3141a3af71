/*
 * Creates, stores, finds and removes login sessions. GenerateSession only fills an object in
 * memory; Save brings it to the database. Each filter adds one condition to the caller's query and
 * returns that same query, so filters can be nested and the result handed to a find or delete
 * function.
 */
#include "session.h"

#include "core/app/helpers/random.h"
#include "core/app/models/connect.h"
#include "core/app/models/record.h"
#include "core/app/models/save_errors.h"

namespace core::models {
namespace {

// Built at the first call, which the language makes safe when several threads arrive together.
const Mapping<Session>& sessions() {
  static const Mapping<Session> m{"sessions",
                                  {Col("id", &Session::id), Col("token", &Session::token),
                                   Col("client_id", &Session::clientID), Col("active", &Session::active),
                                   Col("platform", &Session::platform), Col("user_id", &Session::userID),
                                   Col("expires_at", &Session::expiresAt), Col("created_at", &Session::createdAt),
                                   Col("updated_at", &Session::updatedAt)}};
  return m;
}

}  // namespace

bool Session::Save() {
  Status s = models::Save(DB(), sessions(), *this);
  // The status becomes a list of no or one message, from which HandleDbErrors makes the result.
  return HandleDbErrors("session", s ? std::vector<std::string>{} : std::vector<std::string>{s.message()});
}

User Session::GetUser() const {
  auto u = FindUser(userID);
  return u ? *u : User{};
}

Session GenerateSession(std::string_view clientID, const User& user, std::optional<std::string> platform) {
  Session s;
  s.token = helpers::RandomUUID();
  s.clientID = clientID;
  s.platform = std::move(platform);
  s.userID = user.id;
  s.expiresAt = Now() + kSessionLifetime;
  return s;
}

Query SessionsQuery() { return Query("sessions"); }

// Both this comparison and the one in Expired are strict, so a session that ends exactly at `now`
// is neither alive nor expired.
Query& Alive(Query& q, Time now) { return q.Where(R"("sessions"."expires_at" > ?)", {values::Encode(now)}); }
Query& Expired(Query& q, Time now) { return q.Where(R"("sessions"."expires_at" < ?)", {values::Encode(now)}); }
Query& Actives(Query& q) { return q.Where(R"("sessions"."active" = true)"); }
Query& Inactives(Query& q) { return q.Where(R"("sessions"."active" = false)"); }

// The columns are named with their table, which keeps them unambiguous when a query joins others.
Query& ByClientID(Query& q, std::string_view clientID) {
  return q.Where(R"("sessions"."client_id" = ?)", {std::string(clientID)});
}
Query& ByToken(Query& q, std::string_view token) {
  return q.Where(R"("sessions"."token" = ?)", {std::string(token)});
}

Result<std::vector<Session>> FindSessions(const Query& q) { return Find(DB(), sessions(), q); }

Result<Session> FirstSession(const Query& q) { return First(DB(), sessions(), q); }

Status DeleteSessions(const Query& q) {
  auto st = q.Delete();
  return DB().Exec(st.sql, st.params).status();
}

Status CleanupSessions(Time now) {
  // The filters take a non-const reference, so the query needs a name. Active sessions stay even
  // after their expiry.
  Query q = SessionsQuery();
  return DeleteSessions(Expired(Inactives(q), now));
}

}  // namespace core::models
