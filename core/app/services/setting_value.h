#pragma once
// The body key `value` of a setting update, read as each kind of setting
// stores it. `value` is null when the body lacks the key. Stateless; any
// thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace core::services {

using Json = nlohmann::ordered_json;

// The body's `value`, or null when the body is no object or lacks the key.
const Json& ValueOf(const Json& body);

// A text setting: a text as it is; a number in the shortest general form
// ("42", "0.5", "1e+06"); a boolean as "true" or "false". None for null and
// for lists and objects.
std::optional<std::string> PrintedText(const Json& value);

// An integer setting's text before its validation: a text as it is; a
// number of integral value as its decimal digits, any other number with its
// fraction or exponent. None for anything else, which is no integer.
std::optional<std::string> IntegerText(const Json& value);

// A JSON number of integral value within 64 bits; none for anything else.
std::optional<int64_t> IntegralNumber(const Json& value);

// The value of an optionally signed decimal text within 64 bits.
std::optional<int64_t> DecimalValue(const std::string& text);

}  // namespace core::services
