/*
 * Puts at most one error under the key: zero is settled first, then the lower bound, then the
 * upper one.
 */
#include "number_rules.h"

#include "core/app/models/validation.h"

namespace core::models::validation {

void CheckNumber(i18n::ValidationErrors& errors, const std::string& key, double value, const NumberRange& range) {
  // With bounds 5 to 10, an optional 0 passes although it is below 5, a required 0 gets the
  // required error, and 3 fails the minimum.
  if (value == 0) {
    if (range.required) errors[key] = RequiredError();
    return;
  }
  // Both bounds are inclusive. The message shows minText or maxText, not the number compared, so
  // text and number must agree.
  if (value < range.min)
    errors[key] = i18n::CodedError{"validation_min_greater_equal_than_required",
                                   "must be no less than {{.threshold}}",
                                   {{"threshold", std::string(range.minText)}}};
  else if (value > range.max)
    errors[key] = i18n::CodedError{"validation_max_less_equal_than_required",
                                   "must be no greater than {{.threshold}}",
                                   {{"threshold", std::string(range.maxText)}}};
}

}  // namespace core::models::validation
