/*
 * Decodes a gas-spring assignment and judges it in two steps: UpdateSensorGasSpring looks the
 * spring up and stores its display table, then Validate reads a missing table as an unknown
 * spring. A struct decoded without that lookup fails validation even for a spring the catalogue
 * has.
 */
#include "core/app/services/parameters/gas_spring_params.h"

#include "core/app/models/validation.h"
#include "core/app/services/parameters/fields.h"
#include "core/lib/gas_springs/catalogue.h"
#include "core/lib/gas_springs/force.h"

namespace core::parameters {

KYV_FIELDS(SensorGasSpringParams, NoRecord) {
  return {Row::F("SpringIdentifier", "springIdentifier", &Params::SpringIdentifier),
          Row::F("Diameter", "diameter", &Params::Diameter, {Min(0), Max(gas_springs::kMaxDiameter)})};
}

KYV_PARAMETER_TYPE(SensorGasSpringParams);

i18n::ValidationErrors SensorGasSpringParams::Validate() const {
  // The qualifier is needed because the member Validate hides the free template that runs the row
  // rules.
  i18n::ValidationErrors errors = parameters::Validate(*this);
  // A diameter of 0 counts as not entered, as it is also the default; -30 without a spring skips
  // both branches and keeps the Min error.
  if (SpringIdentifier.empty() && Diameter == 0) {
    errors["springIdentifier"] = models::validation::RequiredError();
    errors["diameter"] = models::validation::RequiredError();
  } else if (!SpringIdentifier.empty() && !GasSpring) {
    errors["springIdentifier"] = i18n::CodedError{"validation_missing", "does not exist", {}};
  }
  return errors;
}

Result<SensorGasSpringParams> UpdateSensorGasSpring(const Json& body, const std::string& locale) {
  auto params = Decode<SensorGasSpringParams>(body);
  if (!params) return params;
  if (!params->SpringIdentifier.empty()) {
    const auto& table = gas_springs::Table(locale);
    if (!table.values->empty()) params->GasSpring = table.DisplayTable(params->SpringIdentifier);
  }
  return params;
}

}  // namespace core::parameters
