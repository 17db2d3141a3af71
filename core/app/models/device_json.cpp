/*
 * Converts records to and from JSON through bound fields, each holding two key names and a typed
 * pointer into the record. Encoding walks the fields in order and writes each value by its type.
 * Decoding checks the text's shape, parses it, then matches each member to a field and stores it
 * through the pointer. Values are stored as they are read, so after a refusal the members before
 * the bad one have already changed the record.
 */
#include "device_json_value.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/app/helpers/json_helpers/json_quote.h"
#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/app/models/number_text.h"
#include "core/config/config.h"

namespace core::models::device_json {
namespace {

using Json = nlohmann::ordered_json;

std::string_view keyOf(const BoundField& f, Keys keys) { return keys == Keys::kUser ? f.userKey : f.deviceKey; }

// The bool case has to come before the last one, where to_string would write 1 or 0. An int8_t is
// promoted to int there and comes out as a number, not as a character.
template <typename T>
std::string text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return helpers::JsonQuote(v);
  else if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else if constexpr (std::is_floating_point_v<T>)
    return JsonNumber(v);
  else if constexpr (std::is_same_v<T, std::optional<float>>)
    return v ? JsonNumber(*v) : "null";
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return v ? helpers::JsonQuote(*v) : "null";
  else
    return std::to_string(v);
}

// A present optional holding 0 or empty text does not count as empty, so omitEmpty still writes
// it.
template <typename T>
bool isEmpty(const T& v) {
  return v == T{};  // an absent optional is its zero
}

template <typename T>
Status readInteger(const Json& j, T& out, Numbers numbers) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too and
  // reading one above the int64_t maximum as signed would change it.
  if (j.is_number_unsigned()) {
    auto n = j.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Error{"number out of range"};
    out = static_cast<T>(n);
    return {};
  }
  if (j.is_number_integer()) {
    auto n = j.get<int64_t>();
    // The n > 0 test keeps negative numbers out of the unsigned comparison, where -1 would become
    // a huge value. For an int8_t, -128 passes and -129 is refused.
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return Error{"number out of range"};
    out = static_cast<T>(n);
    return {};
  }
  double d = j.get<double>();
  if (numbers == Numbers::kExact && d != std::trunc(d)) return Error{"fraction for a whole number"};
  // Cut before the range test, so 127.9 fits an int8_t as 127 when fractions are allowed.
  d = std::trunc(d);
  // Has to precede the cast, since converting an out-of-range double to an integer is undefined.
  // The negated form also refuses NaN, which fails both comparisons.
  if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d <= static_cast<double>(std::numeric_limits<T>::max())))
    return Error{"number out of range"};
  out = static_cast<T>(d);
  return {};
}

Status readFloat(const Json& j, float& out) {
  double d = j.get<double>();
  // Only the size is checked, not the precision: 1e39 is refused, while 0.1 is stored as the
  // nearest float.
  if (std::fabs(d) > std::numeric_limits<float>::max()) return Error{"number out of range"};
  out = static_cast<float>(d);
  return {};
}

template <typename T>
Status read(const Json& j, T& out, Numbers numbers) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (!j.is_string()) return Error{"text expected"};
    out = j.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Error{"true or false expected"};
    out = j.get<bool>();
    return {};
  } else {
    if (!j.is_number()) return Error{"number expected"};
    if constexpr (std::is_same_v<T, std::optional<float>>) {
      float f = 0;
      Status s = readFloat(j, f);
      if (s) out = f;
      return s;
    } else if constexpr (std::is_same_v<T, float>) {
      return readFloat(j, out);
    } else if constexpr (std::is_same_v<T, double>) {
      out = j.get<double>();
      return {};
    } else {
      return readInteger(j, out, numbers);
    }
  }
}

Status readMember(const Json& value, const Slot& slot, Numbers numbers) {
  return std::visit(
      [&](auto* p) -> Status {
        using T = std::remove_pointer_t<decltype(p)>;
        // Null clears an optional field and leaves any other field at its present value; neither
        // is an error.
        if (value.is_null()) {
          if constexpr (std::is_same_v<T, std::optional<float>> || std::is_same_v<T, std::optional<std::string>>)
            p->reset();
          return {};
        }
        return read(value, *p, numbers);
      },
      slot);
}

}  // namespace

bool SameKey(std::string_view a, std::string_view b) {
  // Bytes outside A to Z are compared as they are, so accented letters have to match exactly.
  if (a.size() != b.size()) return false;
  // ASCII only, without the locale: it runs for every member of every packet.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string EncodeFields(const std::vector<BoundField>& fields, Keys keys) {
  std::string out = "{";
  for (const auto& f : fields) {
    std::string_view key = keyOf(f, keys);
    if (key.empty()) continue;
    bool skip = std::visit([&](auto* p) { return f.omitEmpty && isEmpty(*p); }, f.slot);
    if (skip) continue;
    // Goes by what has been written, not by the field's position, so skipped leading fields leave
    // no stray comma.
    if (out.size() > 1) out += ',';
    out += helpers::JsonQuote(key) + ':' + std::visit([](auto* p) { return text(*p); }, f.slot);
  }
  return out + "}";
}

Status DecodeValue(const Json& object, const std::vector<BoundField>& fields, Keys keys, Numbers numbers) {
  if (!object.is_object()) return Error{"JSON object expected"};
  for (const auto& [name, value] : object.items()) {
    // The first field with a matching key takes the member, and a member without a match is
    // ignored. If two members differ only in case, the later one overwrites the earlier.
    for (const auto& f : fields) {
      std::string_view key = keyOf(f, keys);
      if (key.empty() || !SameKey(key, name)) continue;
      if (Status s = readMember(value, f.slot, numbers); !s) return Error{"member " + name + ": " + s.message()};
      break;
    }
  }
  return {};
}

Status CheckPacketShape(std::string_view text) {
  return helpers::CheckJsonShape(text, config::Env.App.GetMaxPacketBytes());
}

Status DecodeFields(std::string_view text, const std::vector<BoundField>& fields, Keys keys, Numbers numbers) {
  if (auto shape = CheckPacketShape(text); !shape) return shape;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  // Valid JSON that is not an object, such as [1], passes here and is refused by DecodeValue.
  if (parsed.is_discarded()) return Error{"not JSON"};
  return DecodeValue(parsed, fields, keys, numbers);
}

}  // namespace core::models::device_json
