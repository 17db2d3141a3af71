#pragma once
// The codes of validation errors by field key, for compact expectations.

#include <map>
#include <string>
#include <variant>

#include "core/config/i18n/validation_errors.h"

namespace core::models::test {

inline std::map<std::string, std::string> Codes(const i18n::ValidationErrors& errors) {
  std::map<std::string, std::string> out;
  for (const auto& [key, e] : errors)
    out[key] = std::holds_alternative<i18n::CodedError>(e) ? std::get<i18n::CodedError>(e).code
                                                           : std::get<std::string>(e);
  return out;
}

}  // namespace core::models::test
