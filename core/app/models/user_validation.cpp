/*
 * Judges a user's fields and collects at most one coded error per field, under the field's name.
 * Both public methods share the profile rules and differ in the password: one wants a stored hash,
 * the other checks the clear text and its repetition. Neither changes the user.
 */
#include "core/app/models/connect.h"
#include "core/app/models/user.h"
#include "core/app/models/user_mapping.h"
#include "core/app/models/validation.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

using namespace validation;

// No other user has the address. A failed look-up lets it pass: the unique
// column still refuses a duplicate when the user is stored.
bool emailIsFree(const User& u) {
  auto st = Query("users").Where(R"("email" = ?)", {u.email}).OrderBy(R"("id")").Select({"id"});
  auto rows = DB().Exec(st.sql, st.params);
  if (!rows) {
    log::Error("Could not check e-mail uniqueness: {}", rows.message());
    return true;
  }
  // The user's own row is no conflict, so an unchanged address passes. Ids are compared in their
  // encoded text form, as the row holds them.
  return rows->rows.empty() || rows->rows.front().at(0) == values::Encode(u.id);
}

// The rules of every field but the password.
i18n::ValidationErrors validateProfile(const User& u) {
  i18n::ValidationErrors errors;
  // The rules are built before the first is tried, so the address is looked up even when it is
  // empty or malformed.
  Check(errors, "email", u.email,
        {Required(), Length(3, 256), Email(), Holds(emailIsFree(u), "validation_uniqueness", "is already taken")});
  Check(errors, "role", u.role, {Required(), In({"default", "admin", "super_admin"})});
  Check(errors, "locale", u.locale, {Required(), Length(2, 3)});
  Check(errors, "pressureUnit", u.pressureUnit, {Required(), In({"bar", "psi"})});
  Check(errors, "temperatureUnit", u.temperatureUnit, {Required(), In({"celsius", "fahrenheit"})});
  return errors;
}

}  // namespace

i18n::ValidationErrors User::Validate() const {
  auto errors = validateProfile(*this);
  Check(errors, "password", hashedPassword, {Required()});
  return errors;
}

i18n::ValidationErrors User::ValidateWithPassword(std::string_view password, std::string_view confirmation) const {
  auto errors = validateProfile(*this);
  // bcrypt uses no more than 72 bytes and its C interface stops at a NUL, so longer texts could
  // share a hash.
  Check(errors, "password", password,
        {Required(), MinLength(8),
         Holds(Hashable(password), "validation_password_bytes", "must be at most 72 bytes long and hold no NUL character")});
  Check(errors, "confirmPassword", confirmation,
        {Required(), Holds(confirmation == password, "validation_match", "does not match")});
  return errors;
}

}  // namespace core::models
