#include "core/app/services/parameters/values.h"

#include "core/app/services/parameters/fields.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace core::parameters {
namespace {

// A JSON number that is a whole number within [min, max].
template <typename T>
std::optional<DecodeProblem> whole(const Json& v, T& out, const char* wanted) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Mismatch(v, wanted);
    out = static_cast<T>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    bool fits = i < 0 ? std::numeric_limits<T>::is_signed && i >= static_cast<int64_t>(std::numeric_limits<T>::min())
                      : static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!fits) return Mismatch(v, wanted);
    out = static_cast<T>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    bool fits = std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                d <= static_cast<double>(std::numeric_limits<T>::max());
    if (!fits) return Mismatch(v, wanted);
    out = static_cast<T>(d);
    return std::nullopt;
  }
  return Mismatch(v, wanted);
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

std::optional<DecodeProblem> Read(const Json& v, int32_t& out) {
  constexpr const char* kWanted = "a signed 32-bit integer";
  if (!v.is_number()) return Mismatch(v, "an integer");
  if (!v.is_number_float()) return whole(v, out, kWanted);
  const double cut = std::trunc(v.get<double>());
  if (!(cut >= std::numeric_limits<int32_t>::min() && cut <= std::numeric_limits<int32_t>::max()))
    return Mismatch(v, kWanted);
  out = static_cast<int32_t>(cut);
  return std::nullopt;
}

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
