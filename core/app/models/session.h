#pragma once
// Sessions (table `sessions`): a logged-in client, bound to the client id of
// its MQTT topics, usable while active and alive. A plain value type; the
// functions may run in any thread and rely on the database alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/query.h"
#include "core/app/models/user.h"
#include "core/app/models/values.h"
#include "shared/result/result.h"

namespace core::models {

inline constexpr std::chrono::hours kSessionLifetime{24};

struct Session {
  uint64_t id = 0;
  std::string token{};     // UUID version 4, lower case
  std::string clientID{};
  bool active = false;     // false until first stored: the column makes it true
  std::optional<std::string> platform{};
  uint64_t userID = 0;
  Time expiresAt{};
  Time createdAt{};
  Time updatedAt{};

  // Insert when new, else update of all columns; false after logging, also
  // when the row was deleted (it is not stored again).
  bool Save();
  // The owner; the empty user (id 0) when the row is gone or unreadable.
  User GetUser() const;
};

// A new, unsaved session of `user` that expires kSessionLifetime from now.
Session GenerateSession(std::string_view clientID, const User& user, std::optional<std::string> platform);

Query SessionsQuery();
Query& Alive(Query& sessions, Time now = Now());    // expires after now
Query& Expired(Query& sessions, Time now = Now());  // expired before now
Query& Actives(Query& sessions);
Query& Inactives(Query& sessions);
Query& ByClientID(Query& sessions, std::string_view clientID);
Query& ByToken(Query& sessions, std::string_view token);

Result<std::vector<Session>> FindSessions(const Query& sessions);
// kRecordNotFound when the query finds none.
Result<Session> FirstSession(const Query& sessions);
// Deletes what the query selects (its conditions; joins are not allowed).
Status DeleteSessions(const Query& sessions);
// Deletes the sessions that are inactive and expired.
Status CleanupSessions(Time now = Now());

}  // namespace core::models
