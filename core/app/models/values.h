#pragma once
// Conversions between record fields and the text form of column values.
// Stateless; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/db.h"

namespace core::models {

// Points in time as the database keeps them: microseconds, UTC.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
Time Now();

// RFC 3339 in UTC, the fraction of a second without trailing zeros:
// "2024-03-05T14:07:09.5Z".
std::string Rfc3339(Time t);

namespace values {

Value Encode(const std::string& v);
Value Encode(bool v);
Value Encode(int32_t v);
Value Encode(int64_t v);
Value Encode(uint64_t v);
Value Encode(double v);
Value Encode(Time v);
template <typename T>
Value Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Value{};
}

// False when the text cannot be read as the field's type. NULL gives the
// zero value (or an empty optional).
bool Decode(const Value& in, std::string& out);
bool Decode(const Value& in, bool& out);
bool Decode(const Value& in, int32_t& out);
bool Decode(const Value& in, int64_t& out);
bool Decode(const Value& in, uint64_t& out);
bool Decode(const Value& in, double& out);
bool Decode(const Value& in, Time& out);
template <typename T>
bool Decode(const Value& in, std::optional<T>& out) {
  if (!in) {
    out.reset();
    return true;
  }
  T v{};
  if (!Decode(in, v)) return false;
  out = std::move(v);
  return true;
}

// The zero value of a field: false, 0, empty text, the epoch. An optional is
// never zero (it is left out of nothing).
template <typename T>
bool IsZero(const T& v) {
  return v == T{};
}
template <typename T>
bool IsZero(const std::optional<T>&) {
  return false;
}

}  // namespace values
}  // namespace core::models
