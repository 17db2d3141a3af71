#pragma once
// Validation of numeric fields with the standard codes: required means not
// 0, and the bounds let 0 pass unless the field is required. Stateless.

#include <string>
#include <string_view>

#include "core/config/i18n/validation_errors.h"

namespace core::models::validation {

struct NumberRange {
  bool required = false;
  double min = 0;
  double max = 0;
  std::string_view minText;  // the thresholds as the message shows them
  std::string_view maxText;
};

// Records under key the first rule that value fails.
void CheckNumber(i18n::ValidationErrors& errors, const std::string& key, double value, const NumberRange& range);

}  // namespace core::models::validation
