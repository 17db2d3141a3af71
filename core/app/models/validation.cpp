#include "validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <regex>

namespace core::models::validation {
namespace {

Rule rule(std::function<bool(std::string_view)> test, std::string code, std::string message,
          i18n::Sub params = {}) {
  return {[test = std::move(test)](std::string_view v) { return v.empty() || test(v); },
          {std::move(code), std::move(message), std::move(params)}};
}

bool matches(std::string_view v, const std::regex& re) { return std::regex_match(v.begin(), v.end(), re); }

bool isIp(std::string_view v) {
  std::string s(v);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

const std::regex kEmail(
    R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
    R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
const std::regex kDnsName(R"(^[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62}(\.[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})*[._]?$)");
const std::regex kInt(R"(^[-+]?(0|[1-9][0-9]*)$)");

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
  return rule([](std::string_view v) { return matches(v, kEmail); }, "validation_is_email",
              "must be a valid email address");
}

Rule Host() {
  return rule([](std::string_view v) { return isIp(v) || (v.size() <= 255 && matches(v, kDnsName)); },
              "validation_is_host", "must be a valid IP address or host name");
}

Rule Int() {
  return rule([](std::string_view v) { return matches(v, kInt); }, "validation_is_int",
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
