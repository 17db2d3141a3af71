/*
 * Reads the `value` of a request body and converts it to text or to a 64-bit integer. Each
 * converter tries the JSON kinds in turn and returns none for a kind it doesn't take, leaving the
 * error reply to the caller.
 */
#include "core/app/services/setting_value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/app/models/number_text.h"

namespace core::services {
namespace {

// 2^63: doubles at or beyond it do not fit in an int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

// The finite check is needed because truncating infinity gives infinity again, which would pass as
// whole.
bool integral(double v) { return std::isfinite(v) && std::trunc(v) == v; }

}  // namespace

const Json& ValueOf(const Json& body) {
  // Static, so the returned reference stays valid; a reference into the body lasts only as long as
  // the body.
  static const Json kNull;
  if (!body.is_object()) return kNull;
  auto it = body.find("value");
  return it == body.end() ? kNull : *it;
}

std::optional<std::string> PrintedText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers pass through a double too, so 1000000 prints as "1e+06".
  if (value.is_number()) return models::ShortestNumber(value.get<double>());
  return std::nullopt;
}

std::optional<std::string> IntegerText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    double v = value.get<double>();
    return integral(v) ? fmt::format("{:.0f}", v) : models::ShortestNumber(v);
  }
  return std::nullopt;
}

std::optional<int64_t> IntegralNumber(const Json& value) {
  // Must come before the signed test, which is also true for unsigned numbers; a value above
  // INT64_MAX would otherwise wrap to a negative one.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double v = value.get<double>();
    // The bounds are uneven because -2^63 fits an int64_t while 2^63 does not. Casting a double
    // outside them is undefined.
    if (!integral(v) || v >= kInt64Limit || v < -kInt64Limit) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<int64_t> DecimalValue(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a leading minus but not a plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed: "12a" stops at "a" and gives none, as does a number beyond 64
  // bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace core::services
