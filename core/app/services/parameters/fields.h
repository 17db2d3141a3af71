#pragma once
// How a parameter type is declared: one row per field, giving the name that
// body keys match, the JSON key its errors go under, the member, its rules
// and how Apply copies it into the record. Decoding, validation and Apply
// are derived from these rows. Included by the parameter types' .cpp files,
// which specialise Definition for their type and instantiate it with
// KYV_PARAMETER_TYPE.

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/services/parameters/parameters.h"
#include "core/app/services/parameters/rules.h"
#include "core/app/services/parameters/values.h"

namespace core::parameters {

// The record of a type without Apply.
struct NoRecord {};

template <typename P, typename R>
struct Field {
  std::string_view name;  // empty: never decoded from the body
  std::string_view key;
  std::function<std::optional<DecodeProblem>(P&, const Json&)> read;
  std::function<std::optional<DecodeProblem>(P&, Json&)> take;  // read, moving texts out
  std::function<Seen(const P&)> seen;
  std::vector<Rule> rules;
  std::function<void(const P&, R&)> apply;  // empty: not copied
};

template <typename P, typename R>
using FieldList = std::vector<Field<P, R>>;

// Specialised by each type with KYV_FIELDS: its record and its rows.
template <typename P>
struct Definition;

// How Apply copies a field of type T into a record R.
template <typename T, typename R>
using Into = std::function<void(const T&, R&)>;

// The rows of P, made once.
template <typename P>
const auto& FieldsOf() {
  static const auto fields = Definition<P>::Make();
  return fields;
}

// The rows of type P filling record R.
template <typename P, typename R = NoRecord>
struct Rows {
  template <typename T>
  static Field<P, R> F(std::string_view name, std::string_view key, T P::*member, std::vector<Rule> rules = {},
                       std::type_identity_t<Into<T, R>> into = {}) {
    Field<P, R> f{name,
                  key,
                  [member](P& p, const Json& v) { return Read(v, p.*member); },
                  [member](P& p, Json& v) { return Take(v, p.*member); },
                  [member](const P& p) { return See(p.*member); },
                  std::move(rules),
                  {}};
    if (into) f.apply = [member, into](const P& p, R& r) { into(p.*member, r); };
    return f;
  }

  // The rows of an embedded type B, flattened into P.
  template <typename B>
  static FieldList<P, R> Embed() {
    FieldList<P, R> out;
    for (const auto& b : FieldsOf<B>()) {
      Field<P, R> f{b.name,
                    b.key,
                    [read = b.read](P& p, const Json& v) { return read(static_cast<B&>(p), v); },
                    [take = b.take](P& p, Json& v) { return take(static_cast<B&>(p), v); },
                    [seen = b.seen](const P& p) { return seen(static_cast<const B&>(p)); },
                    b.rules,
                    {}};
      if (b.apply) f.apply = [apply = b.apply](const P& p, R& r) { apply(static_cast<const B&>(p), r); };
      out.push_back(std::move(f));
    }
    return out;
  }
};

template <typename P, typename R = NoRecord>
struct Declare {
  using Params = P;
  using Record = R;
  using Row = Rows<P, R>;
  using List = FieldList<P, R>;
};

// Rows of embedded types first, then the type's own.
template <typename P, typename R>
FieldList<P, R> Join(FieldList<P, R> first, const FieldList<P, R>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Copies of the field's value into a member of the record.
template <typename R, typename U>
auto Copy(U R::*to) {
  return [to](const auto& v, R& r) { r.*to = v; };
}
// The value of an optional field; unset gives the zero value.
template <typename R, typename U>
auto CopyValue(U R::*to) {
  return [to](const auto& v, R& r) { r.*to = v.value_or(U{}); };
}
// An empty text leaves the record's optional text unset.
template <typename R>
auto UnsetWhenEmpty(std::optional<std::string> R::*to) {
  return [to](const std::string& v, R& r) { r.*to = v.empty() ? std::nullopt : std::optional<std::string>(v); };
}
// Only a non-empty text is copied.
template <typename R>
auto CopyUnlessEmpty(std::string R::*to) {
  return [to](const std::string& v, R& r) {
    if (!v.empty()) r.*to = v;
  };
}
// The text through `change`.
template <typename R>
auto CopyAs(std::string R::*to, std::string (*change)(std::string_view)) {
  return [to, change](const std::string& v, R& r) { r.*to = change(v); };
}

std::string Lowered(std::string_view text);

namespace detail {

inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace detail

namespace detail {

// Each member of `value` into the field it names, by `read`.
template <typename P, typename J, typename ReadField>
std::optional<DecodeProblem> decodeFields(J& value, P& out, ReadField read) {
  if (!value.is_object()) return Mismatch(value, "an object");
  const auto& fields = FieldsOf<P>();
  for (auto& [key, v] : value.items()) {
    if (v.is_null()) continue;
    auto f = std::ranges::find_if(
        fields, [&](const auto& field) { return !field.name.empty() && sameIgnoringCase(field.name, key); });
    if (f == fields.end()) continue;
    if (auto problem = read(*f, out, v)) return Within(key, std::move(*problem));
  }
  return std::nullopt;
}

}  // namespace detail

template <typename P>
std::optional<DecodeProblem> DecodeInto(const Json& value, P& out) {
  return detail::decodeFields(value, out, [](const auto& f, P& p, const Json& v) { return f.read(p, v); });
}

template <typename P>
std::optional<DecodeProblem> TakeInto(Json& value, P& out) {
  return detail::decodeFields(value, out, [](const auto& f, P& p, Json& v) { return f.take(p, v); });
}

template <typename P>
i18n::ValidationErrors Validate(const P& params) {
  const auto& fields = FieldsOf<P>();
  Others others = [&](std::string_view key) {
    auto f = std::ranges::find_if(fields, [&](const auto& field) { return field.key == key; });
    return f == fields.end() ? Seen{.set = false, .empty = true} : f->seen(params);
  };
  i18n::ValidationErrors errors;
  for (const auto& f : fields) {
    Seen value = f.seen(params);
    for (const auto& rule : f.rules) {
      if (auto failed = rule.check(value, others)) {
        errors.emplace(std::string(f.key), std::move(*failed));
        break;
      }
    }
  }
  return errors;
}

template <typename P, typename R>
void Apply(const P& params, R& record) {
  for (const auto& f : FieldsOf<P>()) {
    if (f.apply) f.apply(params, record);
  }
}

}  // namespace core::parameters

// Declares the rows of P filling record R (NoRecord: no Apply); the braced
// body that follows returns them, with Params, Record and Row in scope.
#define KYV_FIELDS(P, R)                             \
  template <>                                        \
  struct Definition<P> : Declare<P, R> {             \
    static List Make();                              \
  };                                                 \
  inline Definition<P>::List Definition<P>::Make()

// Instantiates decoding and validation of P, and Apply when P fills a record.
#define KYV_PARAMETER_TYPE(P)                                                    \
  template std::optional<DecodeProblem> DecodeInto<P>(const Json&, P&);         \
  template i18n::ValidationErrors Validate<P>(const P&)
// Instantiates TakeInto for a type that carries an upload.
#define KYV_PARAMETER_TAKEN(P) template std::optional<DecodeProblem> TakeInto<P>(Json&, P&)
#define KYV_PARAMETER_APPLY(P) template void Apply<P, Definition<P>::Record>(const P&, Definition<P>::Record&)
#define KYV_PARAMETER_RECORD_TYPE(P) \
  KYV_PARAMETER_TYPE(P);             \
  KYV_PARAMETER_APPLY(P)
