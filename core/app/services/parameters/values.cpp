#include "core/app/services/parameters/values.h"

#include "core/app/services/parameters/fields.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace core::parameters {
namespace {

// Bounds of whole-number fields. 64-bit unsigned fields hold ids and counts
// that PostgreSQL stores as bigint, so they end where bigint does.
template <typename T>
constexpr T kMost = std::numeric_limits<T>::max();
template <>
constexpr uint64_t kMost<uint64_t> = std::numeric_limits<int64_t>::max();

// A number its field cannot hold: that field's validation error.
template <typename T>
DecodeProblem outOfRange() {
  const std::string min = std::to_string(std::numeric_limits<T>::min()), max = std::to_string(kMost<T>);
  return {"", "must be a whole number from " + min + " to " + max,
          i18n::CodedError{"validation_whole_number_range", "must be a whole number from {{.min}} to {{.max}}",
                           {{"min", min}, {"max", max}}}};
}

// A JSON number that is a whole number within T's bounds, with its fraction
// cut off (toward zero) first when `cut`; any other number is out of range,
// anything but a number `wanted`. Nothing is cast out of its range: a
// float is taken as a 64-bit integer only within that type's range.
template <typename T>
std::optional<DecodeProblem> whole(const Json& v, T& out, const char* wanted, bool cut = false) {
  if (!v.is_number()) return Mismatch(v, wanted);
  int64_t i = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return outOfRange<T>();
    i = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    i = v.get<int64_t>();
  } else {
    const double d = cut ? std::trunc(v.get<double>()) : v.get<double>();
    if (std::trunc(d) != d || !(d >= -0x1p63 && d < 0x1p63)) return outOfRange<T>();
    i = static_cast<int64_t>(d);
  }
  if (std::cmp_less(i, std::numeric_limits<T>::min()) || std::cmp_greater(i, kMost<T>)) return outOfRange<T>();
  out = static_cast<T>(i);
  return std::nullopt;
}

}  // namespace

std::string DecodeProblem::Text() const { return (path.empty() ? "the body " : "'" + path + "' ") + what; }

DecodeProblem Within(const std::string& step, DecodeProblem p) {
  p.path = p.path.empty() ? step : step + "." + p.path;
  return p;
}

DecodeProblem Mismatch(const Json& v, const char* wanted) {
  return {"", std::string("is ") + (v.is_number() ? "number" : v.type_name()) + ", not " + wanted};
}

std::optional<DecodeProblem> Read(const Json& v, std::string& out) {
  if (!v.is_string()) return Mismatch(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<DecodeProblem> Take(Json& v, std::string& out) {
  if (!v.is_string()) return Mismatch(v, "a string");
  out = std::move(v.get_ref<std::string&>());
  return std::nullopt;
}

std::optional<DecodeProblem> Read(const Json& v, bool& out) {
  if (!v.is_boolean()) return Mismatch(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<DecodeProblem> Read(const Json& v, double& out) {
  if (!v.is_number()) return Mismatch(v, "a number");
  out = v.get<double>();
  return std::nullopt;
}

std::optional<DecodeProblem> Read(const Json& v, float& out) {
  double d = 0;
  if (auto p = Read(v, d)) return p;
  if (std::fabs(d) > std::numeric_limits<float>::max()) return Mismatch(v, "a 32-bit number");
  out = static_cast<float>(d);
  return std::nullopt;
}

std::optional<DecodeProblem> Read(const Json& v, int64_t& out) { return whole(v, out, "an integer"); }
std::optional<DecodeProblem> Read(const Json& v, uint64_t& out) { return whole(v, out, "an unsigned integer"); }
std::optional<DecodeProblem> Read(const Json& v, uint32_t& out) {
  return whole(v, out, "an unsigned 32-bit integer");
}

std::optional<DecodeProblem> Read(const Json& v, int32_t& out) { return whole(v, out, "an integer", true); }

Seen See(const std::string& v) { return {.text = v, .empty = v.empty()}; }
Seen See(bool v) { return {.empty = !v}; }
Seen See(float v) { return See(static_cast<double>(v)); }
Seen See(uint32_t v) { return See(static_cast<uint64_t>(v)); }
Seen See(int32_t v) { return See(static_cast<int64_t>(v)); }
Seen See(double v) { return {.number = v, .empty = v == 0}; }
Seen See(int64_t v) { return {.number = static_cast<double>(v), .empty = v == 0}; }
Seen See(uint64_t v) { return {.number = static_cast<double>(v), .empty = v == 0}; }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace core::parameters
