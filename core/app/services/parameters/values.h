#pragma once
// How one field's value is read from JSON and shown to the rules, for every
// kind of field a parameter type has. Internal to the parameter types.
// Stateless; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/services/parameters/parameters.h"
#include "core/app/services/parameters/rules.h"

namespace core::parameters {

// A problem without a path: the caller adds the field's key.
std::optional<DecodeProblem> Read(const Json& v, std::string& out);
std::optional<DecodeProblem> Read(const Json& v, bool& out);
std::optional<DecodeProblem> Read(const Json& v, float& out);
std::optional<DecodeProblem> Read(const Json& v, double& out);
// Whole numbers within the type's range (a uint64_t's ends at the largest
// int64_t); any other number is refused with the field's validation error
// "must be a whole number from <min> to <max>".
std::optional<DecodeProblem> Read(const Json& v, int64_t& out);
std::optional<DecodeProblem> Read(const Json& v, uint64_t& out);
std::optional<DecodeProblem> Read(const Json& v, uint32_t& out);
// The same with a number's fraction cut off (toward zero) first.
std::optional<DecodeProblem> Read(const Json& v, int32_t& out);

// A nested parameter type.
template <typename P>
std::optional<DecodeProblem> Read(const Json& v, P& out)
  requires requires { DecodeInto(v, out); }
{
  return DecodeInto(v, out);
}

template <typename T>
std::optional<DecodeProblem> Read(const Json& v, std::optional<T>& out) {
  T value{};
  if (auto p = Read(v, value)) return p;
  out = std::move(value);
  return std::nullopt;
}

// Adds `step` in front of a problem's path.
DecodeProblem Within(const std::string& step, DecodeProblem p);
DecodeProblem Mismatch(const Json& v, const char* wanted);

template <typename T>
std::optional<DecodeProblem> Read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return Mismatch(v, "a list");
  out.assign(v.size(), T{});
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto p = Read(v[i], out[i])) return Within(std::to_string(i), std::move(*p));
  }
  return std::nullopt;
}

template <typename T>
std::optional<DecodeProblem> Read(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return Mismatch(v, "an object");
  out.clear();
  for (const auto& [key, item] : v.items()) {
    if (auto p = Read(item, out[key])) return Within(key, std::move(*p));
  }
  return std::nullopt;
}

Seen See(const std::string& v);
Seen See(bool v);
Seen See(float v);
Seen See(double v);
Seen See(uint32_t v);
Seen See(int32_t v);
Seen See(int64_t v);
Seen See(uint64_t v);
template <typename T>
Seen See(const std::optional<T>& v) {
  if (!v) return {.set = false, .empty = true};
  return See(*v);
}
// Lists, maps and nested types: only whether they are empty.
template <typename T>
Seen See(const T& v)
  requires requires { v.empty(); }
{
  return {.empty = v.empty()};
}
template <typename T>
Seen See(const T&) {
  return {};
}

// Read (after every overload above), moving a text out of `v`.
std::optional<DecodeProblem> Take(Json& v, std::string& out);
template <typename T>
std::optional<DecodeProblem> Take(Json& v, T& out) {
  return Read(std::as_const(v), out);
}

}  // namespace core::parameters
