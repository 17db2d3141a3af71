/*
 * Writes users and their location assignments, each operation in one transaction. Constant column
 * lists decide what an operation may change; the SQL is built from them and returns the whole row,
 * which readBack copies into the caller's User. UpdateUser and DeleteUser first lock the
 * super_admin rows and end without writing when the change would leave none. InsertUser and
 * UpdateUser also track the current step, which picks the error text their caller gets.
 */
#include "user_store.h"

#include <algorithm>
#include <span>
#include <string>

#include <fmt/format.h>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/user_mapping.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

// What users change of their own account.
constexpr std::string_view kSelfColumns[] = {
    "locale",
    "pressure_unit",
    "temperature_unit",
    "notify_temperature_alert",
    "notify_temperature_warning",
    "notify_pressure_alert",
    "notify_pressure_warning",
    "notify_battery_warning",
    "notify_forecast",
};
// What an administrator changes besides.
constexpr std::string_view kAdminColumns[] = {"email", "role"};

// Every column an administrator changes.
std::vector<std::string_view> profileColumns() {
  std::vector<std::string_view> all(std::begin(kAdminColumns), std::end(kAdminColumns));
  all.insert(all.end(), std::begin(kSelfColumns), std::end(kSelfColumns));
  return all;
}

constexpr std::string_view kPasswordColumns[] = {"hashed_password"};

// Reads the value through the mapping, so the names in the column lists must match the mapping's
// exactly; an unknown name yields an empty Value.
Value columnValue(const User& u, std::string_view column) {
  for (const auto& f : UserMapping().fields)
    if (f.column == column) return f.get(u);
  return Value{};
}

// Lists the columns in mapping order, which readBack relies on to match values to fields by
// position.
std::string returningClause() {
  std::string out = " RETURNING ";
  bool first = true;
  for (auto c : UserMapping().Columns()) {
    if (!first) out += ", ";
    out += QuoteName(c);
    first = false;
  }
  return out;
}

Status readBack(const Result<Rows>& rows, User& user) {
  if (!rows) return rows.status();
  // An UPDATE whose id matches no row returns none; this is how a user deleted meanwhile is
  // noticed.
  if (rows->rows.empty()) return Error{kRecordNotFound};
  const auto& m = UserMapping();
  // Overwrites the mapped fields of `user` with the stored values, including those the statement
  // did not set, such as the id of a new row. locationIDs has no column and stays as it was.
  return ReadRow(*rows, 0, m.Columns(), [&](size_t i, const Value& v) { return m.fields[i].set(user, v); });
}

Status insertUser(Transaction& tx, User& user) {
  std::string columns, placeholders;
  Params params;
  for (auto c : profileColumns()) {
    params.push_back(columnValue(user, c));
    columns += QuoteName(c) + ", ";
    // The value was pushed just before, so the size is its placeholder's number, counted from 1.
    placeholders += fmt::format("${}, ", params.size());
  }
  params.insert(params.end(), {values::Encode(user.hashedPassword), values::Encode(Now())});
  // The eleven profile columns take $1 to $11, the hash $12 and the time $13. The time is used
  // twice, so a new user's created_at and updated_at are equal.
  const std::size_t hash = params.size() - 1, time = params.size();
  auto sql = fmt::format(R"(INSERT INTO "users" ({}"hashed_password", "created_at", "updated_at") )"
                         "VALUES ({}${}, ${}, ${}){}",
                         columns, placeholders, hash, time, time, returningClause());
  return readBack(tx.Exec(sql, params), user);
}

// Sets the columns (and updated_at) of the stored user and reads it back.
Status updateColumns(Transaction& tx, User& user, std::span<const std::string_view> columns) {
  std::string sets;
  Params params;
  for (auto c : columns) {
    params.push_back(columnValue(user, c));
    sets += fmt::format("{} = ${}, ", QuoteName(c), params.size());
  }
  // The id goes last, as the two numbers below expect. For the password column alone the statement
  // sets "hashed_password" = $1 and "updated_at" = $2 where "id" = $3.
  params.insert(params.end(), {values::Encode(Now()), values::Encode(user.id)});
  auto sql = fmt::format(R"(UPDATE "users" SET {}"updated_at" = ${} WHERE "id" = ${}{})", sets, params.size() - 1,
                         params.size(), returningClause());
  return readBack(tx.Exec(sql, params), user);
}

// Writes the ids as a PostgreSQL array literal, "{5,3}" or "{}", so that a list of any length fits
// in one parameter.
std::string arrayText(const std::vector<uint64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// Replaces the user's assignments; inserted in the order given, a location
// named twice once, at its first place.
Status placeUser(Transaction& tx, uint64_t userId, const std::vector<uint64_t>& locations) {
  const auto id = values::Encode(userId);
  if (auto d = tx.Exec(R"(DELETE FROM "user_locations" WHERE "user_id" = $1)", {id}); !d) return d.status();
  // The old assignments are gone by now, so an empty list leaves the user without locations.
  if (locations.empty()) return {};
  std::vector<uint64_t> distinct;
  for (uint64_t l : locations) {
    // The locations 5, 3, 5 become 5, 3. The linear search keeps the given order, which sorting
    // would lose.
    if (std::find(distinct.begin(), distinct.end(), l) == distinct.end()) distinct.push_back(l);
  }
  // WITH ORDINALITY numbers the array's elements, giving ORDER BY the position each id had in the
  // list.
  auto added = tx.Exec(R"(INSERT INTO "user_locations" ("location_id", "user_id", "created_at", "updated_at")
SELECT l, $2, $3, $3 FROM unnest($1::bigint[]) WITH ORDINALITY AS u(l, n) ORDER BY n)",
                       {arrayText(distinct), id, values::Encode(Now())});
  return added.status();
}

// The ids of every "super_admin", each row locked until the transaction ends.
Result<std::vector<uint64_t>> lockAdmins(Transaction& tx) {
  // Without the row locks, two transactions each removing a different one of two super_admins
  // could both count two and leave none. Locking in id order keeps two such transactions from
  // waiting for each other's rows.
  auto rows = tx.Exec(R"(SELECT "id" FROM "users" WHERE "role" = 'super_admin' ORDER BY "id" FOR UPDATE)");
  if (!rows) return Error{rows.message()};
  std::vector<uint64_t> ids;
  for (const auto& r : rows->rows) {
    uint64_t id = 0;
    if (!values::Decode(r.at(0), id)) return Error{"cannot read a user id"};
    ids.push_back(id);
  }
  return ids;
}

// Whether `id` may stop being a "super_admin", given every one stored.
AdminGuard mayLeave(const std::vector<uint64_t>& admins, uint64_t id) {
  // A user who is not a super_admin cannot lower their number. With admins 1 and 4, user 4 may
  // leave; with only 4 stored, user 4 is refused as the last one, while user 7 still passes.
  if (std::ranges::find(admins, id) == admins.end()) return AdminGuard::kPassed;
  if (admins.size() > 1) return AdminGuard::kPassed;
  return AdminGuard::kLastAdmin;
}

// placeUser when `locations` is given, as the step kUpdateLocationsFailed;
// every other failure of the transaction (its connection, its commit) is
// kSaveUserFailed's.
Status placeStep(Transaction& tx, uint64_t userId, const std::optional<std::vector<uint64_t>>& locations,
                 const char*& step) {
  if (!locations) return {};
  step = kUpdateLocationsFailed;
  Status placed = placeUser(tx, userId, *locations);
  if (placed) step = kSaveUserFailed;
  return placed;
}

}  // namespace

Status InsertUser(User& user, const std::optional<std::vector<uint64_t>>& locations) {
  const char* step = kSaveUserFailed;
  Status done = DB().InTransaction([&](Transaction& tx) -> Status {
    if (auto s = insertUser(tx, user); !s) return s;
    // insertUser has read the new row back, so user.id is the stored id that the assignments refer
    // to.
    return placeStep(tx, user.id, locations, step);
  });
  // The step is the caller's text; the database's stays in the log.
  return done ? done : log::Withheld(step, done.message());
}

Result<AdminGuard> UpdateUser(User& user, const std::optional<std::vector<uint64_t>>& locations) {
  AdminGuard guard = AdminGuard::kPassed;
  const char* step = kSaveUserFailed;
  auto done = DB().InTransaction([&](Transaction& tx) -> Status {
    auto admins = lockAdmins(tx);
    if (!admins) return admins.status();
    // A user who keeps the role does not lower the number of super_admins, so the guard is asked
    // for other roles only.
    if (user.role != "super_admin") guard = mayLeave(*admins, user.id);
    // A refusal is not an error: the transaction ends ok with nothing written, and the guard
    // carries the answer.
    if (guard != AdminGuard::kPassed) return {};
    if (auto s = updateColumns(tx, user, profileColumns()); !s) return s;
    return placeStep(tx, user.id, locations, step);
  });
  // Deleted meanwhile: no row to update, nothing stored.
  if (!done && done.message() == kRecordNotFound) return Error{kRecordNotFound};
  if (!done) return log::Withheld(step, done.message());
  return guard;
}

// A changed email or role in `user` is not written; the read-back replaces both with the stored
// values, so this path cannot raise a user's own rights.
Status UpdateOwnProfile(User& user) {
  return DB().InTransaction([&](Transaction& tx) { return updateColumns(tx, user, kSelfColumns); });
}

// Writes the hash already in `user` and the update time; the other mapped fields come back as
// stored.
Status UpdatePassword(User& user) {
  return DB().InTransaction([&](Transaction& tx) { return updateColumns(tx, user, kPasswordColumns); });
}

Result<AdminGuard> DeleteUser(uint64_t id) {
  AdminGuard guard = AdminGuard::kPassed;
  auto done = DB().InTransaction([&](Transaction& tx) -> Status {
    auto admins = lockAdmins(tx);
    if (!admins) return admins.status();
    guard = mayLeave(*admins, id);
    if (guard != AdminGuard::kPassed) return {};
    // The number of deleted rows is not looked at, so an id without a row ends ok as well.
    return tx.Exec(R"(DELETE FROM "users" WHERE "id" = $1)", {values::Encode(id)}).status();
  });
  if (!done) return Error{done.message()};
  return guard;
}

Result<bool> InsertInitialUser(User& user) {
  bool inserted = false;
  auto done = DB().InTransaction([&](Transaction& tx) -> Status {
    // Blocks a concurrent setup's insert until this transaction ends; reads go on.
    if (auto l = tx.Exec(R"(LOCK TABLE "users" IN SHARE ROW EXCLUSIVE MODE)"); !l) return l.status();
    // Counted only after the lock is held; counted earlier, two setups could both see an empty
    // table and both insert.
    auto count = tx.Exec(R"(SELECT count(*) FROM "users")");
    if (!count) return count.status();
    // The count arrives as text. When users exist already, the result is ok with false, and `user`
    // stays unchanged.
    if (count->rows.at(0).at(0) != Value{"0"}) return {};
    if (auto s = insertUser(tx, user); !s) return s;
    inserted = true;
    return {};
  });
  return done ? Result<bool>(inserted) : Result<bool>(Error{done.message()});
}

}  // namespace core::models
