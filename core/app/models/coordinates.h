#pragma once
// A sensor's place on a tool picture. A plain value with its validation;
// any thread.

#include <optional>
#include <string>

#include "core/app/models/device.h"
#include "core/config/i18n/validation_errors.h"

namespace core::models {

struct Coordinates {
  float x = 0;  // percent of the picture's width, 0 to 100
  float y = 0;
  std::string position{};  // "top" or "bottom"
  std::optional<Sensor> sensor{};

  // "x", "y" within 0 to 100; "position" required, exactly one of
  // "bottom", "top"; "sensor" required.
  i18n::ValidationErrors Validate() const;
};

}  // namespace core::models
