/*
 * Ties the keys of the log-in, reset and password-change bodies to struct members and length
 * limits. The shared decoding and validation templates walk these rows, and the instantiations at
 * the end make them linkable from code that sees just their declarations.
 */
#include "core/app/services/parameters/auth_params.h"

#include "core/app/services/parameters/fields.h"

namespace core::parameters {
namespace {

constexpr std::size_t kEmailBytes = 256;
constexpr std::size_t kPasswordBytes = 1024;
constexpr std::size_t kPlatformBytes = 64;
constexpr std::size_t kKeyBytes = 8192;

}  // namespace

KYV_FIELDS(LoginParams, NoRecord) {
  // Validate stops at a field's first failed rule, so an empty e-mail reports validation_required
  // and its length is not looked at.
  return {
      Row::F("Email", "email", &Params::Email, {Required(), MaxLength(kEmailBytes)}),
      Row::F("Password", "password", &Params::Password, {Required(), MaxLength(kPasswordBytes)}),
      Row::F("Platform", "platform", &Params::Platform, {MaxLength(kPlatformBytes)}),
  };
}

KYV_FIELDS(ResetUserParams, NoRecord) {
  return {
      Row::F("Key", "key", &Params::Key, {MaxLength(kKeyBytes)}),
      Row::F("Email", "email", &Params::Email, {MaxLength(kEmailBytes)}),
      Row::F("Password", "password", &Params::Password, {MaxLength(kPasswordBytes)}),
      Row::F("ConfirmPassword", "confirmPassword", &Params::ConfirmPassword, {MaxLength(kPasswordBytes)}),
  };
}

KYV_FIELDS(ChangePasswordParams, NoRecord) {
  return {
      Row::F("Password", "password", &Params::Password, {MaxLength(kPasswordBytes)}),
      Row::F("ConfirmPassword", "confirmPassword", &Params::ConfirmPassword, {MaxLength(kPasswordBytes)}),
  };
}

// These stay below the KYV_FIELDS blocks: a Definition has to be specialised before a template
// that uses it is instantiated.
KYV_PARAMETER_TYPE(LoginParams);
KYV_PARAMETER_TYPE(ResetUserParams);
KYV_PARAMETER_TYPE(ChangePasswordParams);

}  // namespace core::parameters
