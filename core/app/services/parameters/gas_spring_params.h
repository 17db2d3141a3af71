#pragma once
// The body of a sensor's gas-spring assignment (sensors/+/gas_spring/update):
// a catalogue article or a diameter entered by hand. Stateless but for the
// catalogue it reads (loaded once per process); any thread.

#include <map>
#include <optional>
#include <string>

#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

struct SensorGasSpringParams {
  std::string SpringIdentifier;
  double Diameter = 0;
  // Never decoded: the spring's display table (label -> value) in the
  // requester's language, when the catalogue has the spring.
  std::optional<std::map<std::string, std::string>> GasSpring;

  // Neither spring nor diameter: both "validation_required"; a spring the
  // catalogue lacks: "validation_missing" on springIdentifier; a diameter
  // below 0 or above gas_springs::kMaxDiameter: the bound's error.
  i18n::ValidationErrors Validate() const;
};

// Decodes the body and fills GasSpring from the catalogue table of `locale`
// (a locale without a table leaves it unset).
Result<SensorGasSpringParams> UpdateSensorGasSpring(const Json& body, const std::string& locale);

}  // namespace core::parameters
