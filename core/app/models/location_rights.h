#pragma once
// Location rights of cloud mode: users other than "super_admin" and
// "fieldbus" see only the locations assigned to them (rows of
// `user_locations`), and a device belongs to the locations of the registered
// gateways that relayed it within 600 s. Outside cloud mode everyone has
// every location. Computed afresh on every call from the database and the
// live store; runs in the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/query.h"
#include "core/app/models/site.h"
#include "core/app/models/user.h"

namespace core::models {

// True only in cloud mode for a user without the two unbounded roles.
bool UseLocationBoundAuthorization(const User& user);

// A failed read logs ERROR "Could not fetch user locations:" and denies.
bool AuthorizedForLocationID(const User& user, uint64_t locationId);
// At least one of them; an empty list denies.
bool AuthorizedForLocationIDs(const User& user, const std::vector<uint64_t>& locationIds);
// No location denies, whatever the mode.
bool AuthorizedForLocation(const User& user, const std::optional<Location>& location);
bool AuthorizedForDevice(const User& user, const Device& device, TimePoint now = std::chrono::system_clock::now());
bool AuthorizedForDeviceID(const User& user, const std::string& deviceId,
                           TimePoint now = std::chrono::system_clock::now());

// The locations linked to the user (its `user_locations` rows), in row order.
Result<std::vector<uint64_t>> LinkedLocationIDs(uint64_t userId);

// The location of each registered gateway that relayed the device within
// 600 s, one entry per gateway, in no fixed order.
std::vector<uint64_t> RecentLocationIDs(const std::string& deviceId, TimePoint now);

// Query scopes on tables with these columns.
Query& ByUserID(Query& q, uint64_t userId);
Query& ByLocationID(Query& q, uint64_t locationId);
Query& ByLocationIDs(Query& q, const std::vector<uint64_t>& locationIds);  // one array parameter
Query& ByIDs(Query& q, const std::vector<uint64_t>& ids);                  // the same on "id"

}  // namespace core::models
