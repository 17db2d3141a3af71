/*
 * Formats floating-point values with the fewest digits that parse back to the same value; the
 * public functions only choose between fixed and scientific form and leave the digits to
 * std::to_chars.
 */
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace core::models {
namespace {

template <typename T>
std::string shortest(T v, std::chars_format form) {
  // Enough because fixed form is requested only for moderate magnitudes: 1e300 in fixed form would
  // need 301 characters.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, form);
  return std::string(buf, r.ptr);
}

template <typename T>
std::string json(T v) {
  if (!std::isfinite(v)) return "null";
  T magnitude = std::fabs(v);
  bool plain = magnitude == 0 || (magnitude >= static_cast<T>(1e-6) && magnitude < static_cast<T>(1e21));
  return shortest(v, plain ? std::chars_format::fixed : std::chars_format::scientific);
}

}  // namespace

std::string JsonNumber(float v) { return json(v); }
std::string JsonNumber(double v) { return json(v); }

std::string ShortestNumber(double v) {
  if (!std::isfinite(v)) return shortest(v, std::chars_format::general);
  std::string scientific = shortest(v, std::chars_format::scientific);
  // For "1.5e+06" atoi starts after the 'e' and reads "+06" as 6.
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (v != 0 && (exponent < -4 || exponent >= 6)) return scientific;
  return shortest(v, std::chars_format::fixed);
}

}  // namespace core::models
