#pragma once
// The writes of the user administration that must hold together: a user
// with its location assignments, the guard that always keeps one
// "super_admin", and the one initial user of a fresh installation. Each
// runs in one transaction, so a failure leaves the database as it was.
//
// The guard locks every "super_admin" row (in id order, so two guarded
// writes never deadlock) before it counts them: concurrent demotions and
// deletions are checked one after the other against what the earlier ones
// stored. Any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/app/models/user.h"
#include "shared/result/result.h"

namespace core::models {

// InsertUser's and UpdateUser's error is the failed step, kSaveUserFailed or
// kUpdateLocationsFailed, fit for a reply; the database's text goes to the
// log at ERROR. UpdateUser's is kRecordNotFound when the user is no longer
// stored. The other writes answer the database's text.
inline constexpr const char* kSaveUserFailed = "Could not save user";
inline constexpr const char* kUpdateLocationsFailed = "Could not update locations";

// The outcome of a guarded write; only kPassed stored anything.
enum class AdminGuard { kPassed, kLastAdmin };

// Inserts `user` (its id, createdAt and updatedAt set from the stored row)
// and, when `locations` is given, one assignment per entry in that order.
Status InsertUser(User& user, const std::optional<std::vector<uint64_t>>& locations);

// Stores every field of `user` but its hash and creation time, and, when
// `locations` is given, replaces the user's assignments by them. Refused when
// the user is stored as "super_admin", `user.role` is another, and no other
// "super_admin" is stored.
Result<AdminGuard> UpdateUser(User& user, const std::optional<std::vector<uint64_t>>& locations);

// Stores only what users change of their own account (locale, units,
// notification switches), so that a concurrent change of role or address
// by an administrator is kept. Reads the stored user back.
Status UpdateOwnProfile(User& user);
// Stores only the password hash.
Status UpdatePassword(User& user);

// Deletes the user (its sessions, notifications and assignments go with it)
// unless it is a "super_admin" and fewer than two are stored.
Result<AdminGuard> DeleteUser(uint64_t id);

// Inserts `user` only while no user is stored; false when one is. Two
// concurrent calls store at most one user. Errors are the database's text.
Result<bool> InsertInitialUser(User& user);

}  // namespace core::models
