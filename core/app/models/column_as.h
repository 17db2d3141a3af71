#pragma once
// A column whose stored type differs from the member's (a 32-bit float kept
// as numeric, an 8-bit count as integer): values pass through `Stored`.

#include <optional>
#include <string_view>

#include "core/app/models/record.h"

namespace core::models {
namespace column_as {

template <typename To>
struct Convert {
  template <typename From>
  static To from(const From& v) {
    return static_cast<To>(v);
  }
};
template <typename T>
struct Convert<std::optional<T>> {
  template <typename From>
  static std::optional<T> from(const std::optional<From>& v) {
    return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
  }
};

}  // namespace column_as

template <typename Stored, typename R, typename T>
Field<R> ColAs(std::string_view column, T R::*member) {
  return {column, [member](const R& r) { return values::Encode(column_as::Convert<Stored>::from(r.*member)); },
          [member](R& r, const Value& v) {
            Stored s{};
            if (!values::Decode(v, s)) return false;
            r.*member = column_as::Convert<T>::from(s);
            return true;
          },
          [member](const R& r) { return values::IsZero(r.*member); }};
}

}  // namespace core::models
