#pragma once
// The bodies of log-in, password reset and password change.

#include <string>

#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

// auth/login. Texts are bounded so that no body makes a password check or a
// session row of arbitrary size.
struct LoginParams {
  std::string Email;
  std::string Password;
  std::string Platform;
};

// auth/reset/use.
struct ResetUserParams {
  std::string Key;
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
};

// users/change_password.
struct ChangePasswordParams {
  std::string Password;
  std::string ConfirmPassword;
};

}  // namespace core::parameters
