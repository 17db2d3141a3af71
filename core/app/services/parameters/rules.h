#pragma once
// Validation rules of parameter fields. A rule sees the field's value in a
// neutral form and may read the other fields of the same parameters by JSON
// key. Every rule but Present and Required lets an empty value (0, empty
// text, unset) pass; bounds are inclusive and compare 64-bit numbers.
// Stateless; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/config/i18n/validation_errors.h"

namespace core::parameters {

// A field's value as rules see it.
struct Seen {
  bool set = true;                  // false: an optional field without value
  std::optional<double> number{};  // numbers, widened to 64 bits
  std::string_view text{};          // texts
  bool empty = false;               // the zero value of its type, or unset
};

// The value of another field of the same parameters, by JSON key.
using Others = std::function<Seen(std::string_view key)>;

struct Rule {
  std::function<std::optional<i18n::CodedError>(const Seen& value, const Others& others)> check;
};

// "validation_not_nil_required": an optional field must be set.
Rule Present();
// "validation_required": not empty.
Rule Required();
Rule Length(std::size_t min, std::size_t max);
Rule MaxLength(std::size_t max);
Rule Min(double threshold);
Rule Max(double threshold);
// At least the number of field `key`, 0 when that field is unset.
Rule MinOf(std::string_view key);
// At most MaximumPressure of the pressure warning in field `key`, 200 when
// that field is unset.
Rule MaxPressureOf(std::string_view key);

// The upper bound of a maximum-pressure warning: the smaller of 2.5 times
// the warning and 200, in 32-bit arithmetic.
float MaximumPressure(float pressureWarning);

}  // namespace core::parameters
