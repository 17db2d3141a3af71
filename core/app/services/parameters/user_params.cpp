/*
 * Builds the tables that tie each user parameter struct to its JSON keys and, where a copy step is
 * given, to the models::User member it fills. The tables nest as the structs inherit: a wider one
 * joins its own rows with the embedded table of its base, so a row added for EditSelfParams
 * reaches the other three types too.
 */
#include "core/app/services/parameters/user_params.h"

#include "core/app/services/parameters/fields.h"

namespace core::parameters {

// Locale alone is copied only when it is not empty; both units use the plain Copy.
KYV_FIELDS(EditSelfParams, models::User) {
  return {
      Row::F("NotifyTemperatureAlert", "notifyTemperatureAlert", &Params::NotifyTemperatureAlert, {},
             Copy(&Record::notifyTemperatureAlert)),
      Row::F("NotifyTemperatureWarning", "notifyTemperatureWarning", &Params::NotifyTemperatureWarning, {},
             Copy(&Record::notifyTemperatureWarning)),
      Row::F("NotifyPressureAlert", "notifyPressureAlert", &Params::NotifyPressureAlert, {},
             Copy(&Record::notifyPressureAlert)),
      Row::F("NotifyPressureWarning", "notifyPressureWarning", &Params::NotifyPressureWarning, {},
             Copy(&Record::notifyPressureWarning)),
      Row::F("NotifyBatteryWarning", "notifyBatteryWarning", &Params::NotifyBatteryWarning, {},
             Copy(&Record::notifyBatteryWarning)),
      Row::F("NotifyForecast", "notifyForecast", &Params::NotifyForecast, {}, Copy(&Record::notifyForecast)),
      Row::F("Locale", "locale", &Params::Locale, {}, CopyUnlessEmpty(&Record::locale)),
      Row::F("PressureUnit", "pressureUnit", &Params::PressureUnit, {}, Copy(&Record::pressureUnit)),
      Row::F("TemperatureUnit", "temperatureUnit", &Params::TemperatureUnit, {}, Copy(&Record::temperatureUnit)),
  };
}

// Own rows come before the embedded ones here, the reverse of the tables below, so UserParams
// lists Email, Role, Locations, the self rows, then Password.
KYV_FIELDS(EditUserParams, models::User) {
  return Join(List{Row::F("Email", "email", &Params::Email, {}, Copy(&Record::email)),
                   Row::F("Role", "role", &Params::Role, {}, Copy(&Record::role)),
                   Row::F("Locations", "locations", &Params::Locations)},
              Row::Embed<EditSelfParams>());
}

// The password row names no record member, so this table does not put the plain text into the
// user.
KYV_FIELDS(UserParams, models::User) {
  return Join(Row::Embed<EditUserParams>(), {Row::F("Password", "password", &Params::Password)});
}

KYV_FIELDS(InitialUserParams, models::User) {
  return Join(Row::Embed<UserParams>(), {Row::F("ConfirmPassword", "confirmPassword", &Params::ConfirmPassword)});
}

KYV_PARAMETER_RECORD_TYPE(EditSelfParams);
KYV_PARAMETER_RECORD_TYPE(EditUserParams);
KYV_PARAMETER_RECORD_TYPE(UserParams);
KYV_PARAMETER_RECORD_TYPE(InitialUserParams);

}  // namespace core::parameters
