#pragma once
// Field validation rules: each checks a text value and carries the coded
// error it reports. Every rule but Required lets the empty text pass; lengths
// count bytes. Stateless; any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/i18n/validation_errors.h"

namespace core::models::validation {

struct Rule {
  std::function<bool(std::string_view)> passes;
  i18n::CodedError error;
};

Rule Required();
Rule Length(std::size_t min, std::size_t max);  // "validation_length_out_of_range"
Rule MinLength(std::size_t min);                // "validation_length_too_short"
Rule MaxLength(std::size_t max);                // "validation_length_too_long"
Rule In(std::vector<std::string> allowed);
Rule Email();
Rule Host();  // a host name or an IP address
Rule Int();   // optional sign, no leading zeros
Rule Min(int64_t threshold);  // an integer of at least threshold
Rule Max(int64_t threshold);  // an integer of at most threshold

// A rule decided by the caller (uniqueness, a match).
Rule Holds(bool passes, std::string code, std::string message);

// "validation_required" for a value that must be present (not null).
i18n::CodedError RequiredError();

// Records under key the error of the first rule that value fails.
void Check(i18n::ValidationErrors& errors, const std::string& key, std::string_view value,
           const std::vector<Rule>& rules);

}  // namespace core::models::validation
