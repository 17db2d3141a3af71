/*
 * Builds the checks that field tables attach to parameters. Each factory returns a Rule whose
 * closure holds its settings and yields a CodedError, or nothing when the value passes. The
 * numeric factories share `bounded`, which asks for its limit only when the check runs, so a limit
 * can depend on another field of the same request.
 */
#include "core/app/services/parameters/rules.h"

#include <algorithm>

#include "core/app/models/number_text.h"
#include "core/app/models/validation.h"

namespace core::parameters {
namespace {

using i18n::CodedError;
using Failure = std::optional<CodedError>;

// Serves both as the cap in MaximumPressure and as the limit when MaxPressureOf finds no warning.
constexpr float kPressureCeiling = 200;

// A text rule of the models' validation, on the field's text.
Rule text(models::validation::Rule r) {
  return {[r = std::move(r)](const Seen& v, const Others&) -> Failure {
    if (r.passes(v.text)) return std::nullopt;
    return r.error;
  }};
}

CodedError below(double threshold) {
  return {"validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
          {{"threshold", models::ShortestNumber(threshold)}}};
}

CodedError above(double threshold) {
  return {"validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
          {{"threshold", models::ShortestNumber(threshold)}}};
}

// A bound taken when the rule runs; empty values pass.
Rule bounded(std::function<double(const Others&)> bound, bool lower) {
  return {[bound = std::move(bound), lower](const Seen& v, const Others& others) -> Failure {
    // Leaving here keeps 0 and unset values free of range errors; Present or Required must reject
    // them where that matters.
    if (v.empty || !v.number) return std::nullopt;
    double b = bound(others);
    if (lower && *v.number < b) return below(b);
    if (!lower && *v.number > b) return above(b);
    return std::nullopt;
  }};
}

}  // namespace

Rule Present() {
  return {[](const Seen& v, const Others&) -> Failure {
    if (v.set) return std::nullopt;
    return CodedError{"validation_not_nil_required", "is required", {}};
  }};
}

Rule Required() {
  return {[](const Seen& v, const Others&) -> Failure {
    if (!v.empty) return std::nullopt;
    return models::validation::RequiredError();
  }};
}

Rule Length(std::size_t min, std::size_t max) { return text(models::validation::Length(min, max)); }
Rule MaxLength(std::size_t max) { return text(models::validation::MaxLength(max)); }

Rule Min(double threshold) {
  return bounded([threshold](const Others&) { return threshold; }, true);
}

Rule Max(double threshold) {
  return bounded([threshold](const Others&) { return threshold; }, false);
}

Rule MinOf(std::string_view key) {
  // The closure keeps the view and not a copy, so the key's characters must outlive the rule;
  // string literals do.
  return bounded([key](const Others& others) { return others(key).number.value_or(0); }, true);
}

Rule MaxPressureOf(std::string_view key) {
  return bounded(
      [key](const Others& others) -> double {
        auto warning = others(key);
        if (!warning.set || !warning.number) return kPressureCeiling;
        return MaximumPressure(static_cast<float>(*warning.number));
      },
      false);
}

// From a warning of 80 upward the cap wins: 40 gives 100, while 100 would give 250 and is cut to
// 200.
float MaximumPressure(float pressureWarning) { return std::min(2.5f * pressureWarning, kPressureCeiling); }

}  // namespace core::parameters
