#include "core/app/services/parameters/auth_params.h"

#include "core/app/services/parameters/fields.h"

namespace core::parameters {
namespace {

constexpr std::size_t kEmailBytes = 256;
constexpr std::size_t kPasswordBytes = 1024;
constexpr std::size_t kPlatformBytes = 64;
constexpr std::size_t kKeyBytes = 8192;

}  // namespace

template <>
struct Definition<LoginParams> : Declare<LoginParams> {
  static List Make() {
    return {
        Row::F("Email", "email", &LoginParams::Email, {Required(), MaxLength(kEmailBytes)}),
        Row::F("Password", "password", &LoginParams::Password, {Required(), MaxLength(kPasswordBytes)}),
        Row::F("Platform", "platform", &LoginParams::Platform, {MaxLength(kPlatformBytes)}),
    };
  }
};

template <>
struct Definition<ResetUserParams> : Declare<ResetUserParams> {
  static List Make() {
    return {
        Row::F("Key", "key", &ResetUserParams::Key, {MaxLength(kKeyBytes)}),
        Row::F("Email", "email", &ResetUserParams::Email, {MaxLength(kEmailBytes)}),
        Row::F("Password", "password", &ResetUserParams::Password, {MaxLength(kPasswordBytes)}),
        Row::F("ConfirmPassword", "confirmPassword", &ResetUserParams::ConfirmPassword, {MaxLength(kPasswordBytes)}),
    };
  }
};

template <>
struct Definition<ChangePasswordParams> : Declare<ChangePasswordParams> {
  static List Make() {
    return {
        Row::F("Password", "password", &ChangePasswordParams::Password, {MaxLength(kPasswordBytes)}),
        Row::F("ConfirmPassword", "confirmPassword", &ChangePasswordParams::ConfirmPassword,
             {MaxLength(kPasswordBytes)}),
    };
  }
};

KYV_PARAMETER_TYPE(LoginParams);
KYV_PARAMETER_TYPE(ResetUserParams);
KYV_PARAMETER_TYPE(ChangePasswordParams);

}  // namespace core::parameters
