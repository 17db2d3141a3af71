#pragma once
// The bodies of the user administration. Passwords and location lists are
// read by the actions (a password becomes a hash, locations their own rows);
// Apply copies the rest into the user.

#include <cstdint>
#include <string>
#include <vector>

#include "core/app/models/user.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

// users/update_self: an empty locale keeps the user's.
struct EditSelfParams {
  bool NotifyTemperatureAlert = false;
  bool NotifyTemperatureWarning = false;
  bool NotifyPressureAlert = false;
  bool NotifyPressureWarning = false;
  bool NotifyBatteryWarning = false;
  bool NotifyForecast = false;
  std::string Locale;
  std::string PressureUnit;
  std::string TemperatureUnit;
};

// users/+/update.
struct EditUserParams : EditSelfParams {
  std::string Email;
  std::string Role;
  std::vector<uint64_t> Locations;
};

// users/create.
struct UserParams : EditUserParams {
  std::string Password;
};

// users/initial/create.
struct InitialUserParams : UserParams {
  std::string ConfirmPassword;
};

}  // namespace core::parameters
