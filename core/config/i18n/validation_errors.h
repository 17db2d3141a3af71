#pragma once
// Field validation errors as the validation layer yields them and API replies
// carry them in body.errors: the field's JSON key to its error. Plain values.

#include <map>
#include <string>
#include <variant>

#include "core/config/i18n/sub.h"

namespace core::i18n {

// An error of a validation rule: its code ("validation_required"), the
// English default message and the rule's parameters ({{.min}} and its kin).
struct CodedError {
  std::string code;
  std::string message;
  Sub params;

  bool operator==(const CodedError&) const = default;
};

// A coded error, or a plain error text that is passed on as it is.
using FieldError = std::variant<CodedError, std::string>;

// Sorted by field key, as the reply lists them.
using ValidationErrors = std::map<std::string, FieldError>;

}  // namespace core::i18n
