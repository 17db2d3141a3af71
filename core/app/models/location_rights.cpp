/*
 * Decides whether a user may see a location or a device. The checks by id let unbounded users
 * through without a query; for others they narrow a query on `user_locations` with the scopes at
 * the end and let anyAssigned count the rows. Device checks first turn the relaying gateways into
 * location ids, then use the same list check.
 */
#include "location_rights.h"

#include "core/app/models/connect.h"
#include "core/app/models/recent_gateways.h"
#include "core/app/models/values.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

bool unbounded(const User& user) {
  return !config::Mode.Cloud() || user.role == "super_admin" || user.role == "fieldbus";
}

// An error and an answer without rows both count as "not assigned", so trouble with the database
// denies access.
bool anyAssigned(Query q) {
  auto st = q.SelectSql("count(*)");
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows || rows->rows.empty()) {
    log::Error("Could not fetch user locations: {}", rows ? std::string("no answer") : rows.message());
    return false;
  }
  // The count arrives as text, hence the comparison with "0".
  return rows->rows[0][0] != "0";
}

// Builds a PostgreSQL array literal: ids 3 and 4 give "{3,4}", no ids give "{}". Numbers need no
// quoting inside it.
std::string arrayText(const std::vector<uint64_t>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

}  // namespace

bool UseLocationBoundAuthorization(const User& user) { return !unbounded(user); }

Result<std::vector<uint64_t>> LinkedLocationIDs(uint64_t userId) {
  Query q("user_locations");
  auto st = ByUserID(q, userId).OrderBy(R"("id")").Select({"location_id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) return Error{rows.message()};
  std::vector<uint64_t> ids;
  for (const auto& r : rows->rows) {
    uint64_t id = 0;
    // One unreadable id fails the whole call, so the caller does not take a shortened list for the
    // full one.
    if (!values::Decode(r.at(0), id)) return Error{"cannot read a location id"};
    ids.push_back(id);
  }
  return ids;
}

bool AuthorizedForLocationID(const User& user, uint64_t locationId) {
  if (unbounded(user)) return true;
  Query q("user_locations");
  return anyAssigned(ByLocationID(ByUserID(q, user.id), locationId));
}

bool AuthorizedForLocationIDs(const User& user, const std::vector<uint64_t>& locationIds) {
  if (unbounded(user)) return true;
  // Answered without a query; this must stay below the unbounded test, because unbounded users
  // pass even with an empty list.
  if (locationIds.empty()) return false;
  Query q("user_locations");
  return anyAssigned(ByLocationIDs(ByUserID(q, user.id), locationIds));
}

bool AuthorizedForLocation(const User& user, const std::optional<Location>& location) {
  // The location is tested before the user, which is why its absence denies unbounded users too.
  return location && AuthorizedForLocationID(user, location->id);
}

bool AuthorizedForDevice(const User& user, const Device& device, TimePoint now) {
  return AuthorizedForDeviceID(user, device.Identifier(), now);
}

bool AuthorizedForDeviceID(const User& user, const std::string& deviceId, TimePoint now) {
  // The list check repeats this test, but doing it here spares unbounded users the walk through
  // the relays.
  if (unbounded(user)) return true;
  return AuthorizedForLocationIDs(user, RecentLocationIDs(deviceId, now));
}

std::vector<uint64_t> RecentLocationIDs(const std::string& deviceId, TimePoint now) {
  std::vector<uint64_t> out;
  // Two gateways in one location yield its id twice, which does not change the result of the ANY
  // match.
  for (const auto& g : RecentGateways(deviceId, now)) out.push_back(g.locationID);
  return out;
}

Query& ByUserID(Query& q, uint64_t userId) { return q.Where(R"("user_id" = ?)", {std::to_string(userId)}); }

Query& ByLocationID(Query& q, uint64_t locationId) {
  return q.Where(R"("location_id" = ?)", {std::to_string(locationId)});
}

Query& ByLocationIDs(Query& q, const std::vector<uint64_t>& locationIds) {
  return q.Where(R"("location_id" = ANY(?::bigint[]))", {arrayText(locationIds)});
}

Query& ByIDs(Query& q, const std::vector<uint64_t>& ids) {
  return q.Where(R"("id" = ANY(?::bigint[]))", {arrayText(ids)});
}

}  // namespace core::models
