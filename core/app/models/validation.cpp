#include "validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace core::models::validation {
namespace {

Rule rule(std::function<bool(std::string_view)> test, std::string code, std::string message,
          i18n::Sub params = {}) {
  return {[test = std::move(test)](std::string_view v) { return v.empty() || test(v); },
          {std::move(code), std::move(message), std::move(params)}};
}

bool isIp(std::string_view v) {
  std::string s(v);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The shapes below are checked in one pass over the text, on a fixed stack:
// a backtracking matcher recurses per character, and a long value from a
// client would overflow the stack of the request running it.

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An optional sign, then 0 or digits without a leading zero.
bool isInt(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), isDigit)) return false;
  return v.size() == 1 || v.front() != '0';
}

// Whether every dot-separated label of v passes `label`.
template <typename Label>
bool labels(std::string_view v, Label label) {
  for (;;) {
    const auto dot = v.find('.');
    if (!label(v.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

// 1 to 63 letters, digits and hyphens, a letter or digit at either end.
bool isMailLabel(std::string_view l) {
  return !l.empty() && l.size() <= 63 && isAlnum(l.front()) && isAlnum(l.back()) &&
         std::all_of(l.begin(), l.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

bool isMailLocalChar(char c) {
  return isAlnum(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool isEmail(std::string_view v) {
  const auto at = v.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), isMailLocalChar) &&
         labels(v.substr(at + 1), isMailLabel);
}

// 1 to 63 letters, digits, '_' and '-', not starting with '-'.
bool isDnsLabel(std::string_view l) {
  return !l.empty() && l.size() <= 63 && l.front() != '-' &&
         std::all_of(l.begin(), l.end(), [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

// Labels, optionally followed by one '.' or '_'.
bool isDnsName(std::string_view v) {
  if (labels(v, isDnsLabel)) return true;
  return v.size() > 1 && (v.back() == '.' || v.back() == '_') && labels(v.substr(0, v.size() - 1), isDnsLabel);
}

}  // namespace

Rule Required() {
  return {[](std::string_view v) { return !v.empty(); }, RequiredError()};
}

i18n::CodedError RequiredError() { return {"validation_required", "cannot be blank", {}}; }

Rule Length(std::size_t min, std::size_t max) {
  return rule([=](std::string_view v) { return v.size() >= min && v.size() <= max; },
              "validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
              {{"min", std::to_string(min)}, {"max", std::to_string(max)}});
}

Rule MinLength(std::size_t min) {
  return rule([=](std::string_view v) { return v.size() >= min; }, "validation_length_too_short",
              "the length must be no less than {{.min}}", {{"min", std::to_string(min)}});
}

Rule MaxLength(std::size_t max) {
  return rule([=](std::string_view v) { return v.size() <= max; }, "validation_length_too_long",
              "the length must be no more than {{.max}}", {{"max", std::to_string(max)}});
}

Rule In(std::vector<std::string> allowed) {
  return rule([allowed = std::move(allowed)](
                  std::string_view v) { return std::find(allowed.begin(), allowed.end(), v) != allowed.end(); },
              "validation_in_invalid", "must be a valid value");
}

Rule Email() {
  return rule([](std::string_view v) { return isEmail(v); }, "validation_is_email",
              "must be a valid email address");
}

Rule Host() {
  return rule([](std::string_view v) { return isIp(v) || (v.size() <= 255 && isDnsName(v)); },
              "validation_is_host", "must be a valid IP address or host name");
}

Rule Int() {
  return rule([](std::string_view v) { return isInt(v); }, "validation_is_int",
              "must be an integer number");
}

namespace {

// Whether the integer text v lies on the side of threshold that `inRange`
// accepts; numbers beyond 64 bits are far above any threshold, or far below.
bool compared(std::string_view v, int64_t threshold, bool atLeast) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return (v.front() != '-') == atLeast;
  return ec == std::errc() && p == v.data() + v.size() && (atLeast ? n >= threshold : n <= threshold);
}

}  // namespace

Rule Min(int64_t threshold) {
  return rule([=](std::string_view v) { return compared(v, threshold, true); },
              "validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
              {{"threshold", std::to_string(threshold)}});
}

Rule Max(int64_t threshold) {
  return rule([=](std::string_view v) { return compared(v, threshold, false); },
              "validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
              {{"threshold", std::to_string(threshold)}});
}

Rule Holds(bool passes, std::string code, std::string message) {
  return {[passes](std::string_view) { return passes; }, {std::move(code), std::move(message), {}}};
}

void Check(i18n::ValidationErrors& errors, const std::string& key, std::string_view value,
           const std::vector<Rule>& rules) {
  for (const auto& r : rules) {
    if (r.passes(value)) continue;
    errors[key] = r.error;
    return;
  }
}

}  // namespace core::models::validation
