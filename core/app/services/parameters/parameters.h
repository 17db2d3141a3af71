#pragma once
// Request parameter types: the bodies clients send, decoded before an action
// touches a record. Each type is declared once as a table of its fields (see
// fields.h); decoding, validation and Apply are derived from that table.
//
// Decoding: body keys fill the field whose name equals them ignoring case;
// unknown keys and null values are ignored (the field keeps its zero value,
// an optional one stays unset); a value of the wrong kind fails, naming the
// field, and so does a number outside an integer field's range. Validation gives every failing field under its JSON key with the
// first rule it fails. Apply copies the fields into the record the type
// fills. Stateless; any thread.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::parameters {

using Json = nlohmann::ordered_json;

// Why a body did not decode: the dotted path of the field ("config.name")
// and what was wrong with its value. A value of the right kind that its
// field cannot hold (a number out of range) also carries the field's
// validation error, whose English text `what` is.
struct DecodeProblem {
  std::string path;
  std::string what;
  std::optional<i18n::CodedError> invalid{};
  // "'config.name' is number, not a string"; "the body is array, not an
  // object" when the path is empty.
  std::string Text() const;
};

// Fills `out` from `value`; instantiated by each parameter type.
template <typename P>
std::optional<DecodeProblem> DecodeInto(const Json& value, P& out);

// The same, moving each text out of `value` rather than copying it (an
// upload's Base64); instantiated by the types that carry uploads.
template <typename P>
std::optional<DecodeProblem> TakeInto(Json& value, P& out);

// The decoded type, or the problem's text.
template <typename P>
Result<P> Decode(const Json& body) {
  P out{};
  if (auto problem = DecodeInto(body, out)) return Error{problem->Text()};
  return out;
}
// The same by TakeInto: `body`'s texts are left empty.
template <typename P>
Result<P> Take(Json& body) {
  P out{};
  if (auto problem = TakeInto(body, out)) return Error{problem->Text()};
  return out;
}

// Empty when every rule of the type holds.
template <typename P>
i18n::ValidationErrors Validate(const P& params);

template <typename P, typename R>
void Apply(const P& params, R& record);

}  // namespace core::parameters
