/*
 * Writes a user's new password hash and spends the reset token through one SQL statement, chosen
 * by whether the user already has an id. Both statements have the same shape: a CTE deletes the
 * token row, the main part writes only if that delete found one, and RETURNING hands back the
 * user's id. An empty result therefore means that no user was written.
 */
#include "core/app/services/reset_account.h"

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/settings.h"
#include "core/app/models/values.h"

namespace core::services {
namespace {

namespace values = models::values;

// $1 the settings key, $2 the token; the token row goes only together with
// the user row the main statement writes.
constexpr const char* kUpdate = R"(
WITH used AS (
  DELETE FROM "settings" WHERE "key" = $1 AND "value" = $2
    AND EXISTS (SELECT 1 FROM "users" WHERE "id" = $3) RETURNING "id")
UPDATE "users" SET "hashed_password" = $4, "role" = $5, "updated_at" = $6
  WHERE "id" = $3 AND EXISTS (SELECT 1 FROM used) RETURNING "id")";

// The SELECT yields one row or none, so without a deleted token nothing is inserted. $9 fills both
// timestamps.
constexpr const char* kInsert = R"(
WITH used AS (DELETE FROM "settings" WHERE "key" = $1 AND "value" = $2 RETURNING "id")
INSERT INTO "users" ("email", "hashed_password", "role", "locale", "pressure_unit", "temperature_unit",
                     "created_at", "updated_at")
  SELECT $3, $4, $5, $6, $7, $8, $9, $9 WHERE EXISTS (SELECT 1 FROM used) RETURNING "id")";

}  // namespace

Status StoreResetAccount(models::User& user, std::string_view token) {
  if (user.hashedPassword.empty()) return Error{"the user has no password hash"};
  auto now = values::Encode(models::Now());
  // Order must follow the placeholders: these are $1 and $2 in both statements, then the update
  // adds $3 to $6 and the insert $3 to $9.
  models::Params params{values::Encode(std::string(models::kResetTokenKey)), values::Encode(std::string(token))};
  const char* sql = user.id != 0 ? kUpdate : kInsert;
  if (user.id != 0) {
    params.insert(params.end(), {values::Encode(user.id), values::Encode(user.hashedPassword),
                                 values::Encode(user.role), now});
  } else {
    params.insert(params.end(), {values::Encode(user.email), values::Encode(user.hashedPassword),
                                 values::Encode(user.role), values::Encode(user.locale),
                                 values::Encode(user.pressureUnit), values::Encode(user.temperatureUnit), now});
  }
  auto rows = models::DB().Exec(sql, params);
  if (!rows) return rows.status();
  // An update also ends here when its user row is gone; the token then stays stored.
  if (rows->rows.empty()) return Error{kTokenGone};
  if (!values::Decode(rows->rows.front().front(), user.id)) return Error{"cannot read the stored user's id"};
  return {};
}

}  // namespace core::services
