/*
 * Runs all four checks even after one has failed, gathering the errors under the field names, so a
 * caller can report them together.
 */
#include "coordinates.h"

#include "core/app/models/number_rules.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

constexpr validation::NumberRange kPercent{false, 0, 100, "0", "100"};

}  // namespace

i18n::ValidationErrors Coordinates::Validate() const {
  i18n::ValidationErrors errors;
  validation::CheckNumber(errors, "x", static_cast<double>(x), kPercent);
  validation::CheckNumber(errors, "y", static_cast<double>(y), kPercent);
  validation::Check(errors, "position", position, {validation::Required(), validation::In({"bottom", "top"})});
  // Only presence counts here; the sensor's own fields are not validated.
  if (!sensor) errors["sensor"] = validation::RequiredError();
  return errors;
}

}  // namespace core::models
