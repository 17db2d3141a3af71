#pragma once
// JSON forms of the device records, declared as tables: one line per field
// with its key towards users (lower camel case) and its key towards the
// gateways (the devices' own names). Encoding writes the fields in table
// order, compact; floats in their shortest round-trip form at their own
// precision. Decoding matches member names without regard to case, skips
// members that match no field and refuses a member of another JSON type.
//
// Tables are fixed data; encoding and decoding are stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/result/result.h"

namespace core::models::device_json {

enum class Keys { kUser, kDevice };

// How a JSON number fills a whole-number field: packets must fit exactly;
// configurations are cut toward zero. Both refuse what the field cannot hold.
enum class Numbers { kExact, kTruncate };

using Slot = std::variant<std::string*, bool*, int8_t*, int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*,
                          uint32_t*, uint64_t*, float*, double*, std::optional<float>*,
                          std::optional<std::string>*>;

// A field of one record in memory. An empty key leaves the field out of
// that key set; omitEmpty leaves out a zero or absent value.
struct BoundField {
  std::string_view userKey;
  std::string_view deviceKey;
  Slot slot;
  bool omitEmpty = false;
};

template <typename R>
using Member = std::variant<std::string R::*, bool R::*, int8_t R::*, int16_t R::*, int32_t R::*, int64_t R::*,
                            uint8_t R::*, uint16_t R::*, uint32_t R::*, uint64_t R::*, float R::*, double R::*,
                            std::optional<float> R::*, std::optional<std::string> R::*>;

template <typename R>
struct Field {
  std::string_view userKey;
  std::string_view deviceKey;
  Member<R> member;
  bool omitEmpty = false;
};

template <typename R>
using Table = std::vector<Field<R>>;

template <typename R>
std::vector<BoundField> Bind(const Table<R>& table, R& record) {
  std::vector<BoundField> out;
  out.reserve(table.size());
  for (const auto& f : table)
    out.push_back({f.userKey, f.deviceKey, std::visit([&](auto m) { return Slot{&(record.*m)}; }, f.member),
                   f.omitEmpty});
  return out;
}

// "{...}" of the fields that have a key in the set.
std::string EncodeFields(const std::vector<BoundField>& fields, Keys keys);
// An error when a device message is over the packet size limit
// (app.max_packet_bytes) or nests too deep; checked before parsing.
Status CheckPacketShape(std::string_view text);
// Fills the fields from a JSON object text; on an error the fields hold what
// was read before it. The text's shape is checked first.
Status DecodeFields(std::string_view text, const std::vector<BoundField>& fields, Keys keys, Numbers numbers);

template <typename R>
std::string Encode(const Table<R>& table, const R& record, Keys keys) {
  R copy = record;  // Bind needs writable slots; encoding never writes
  return EncodeFields(Bind(table, copy), keys);
}

template <typename R>
Status Decode(std::string_view text, const Table<R>& table, R& record, Keys keys, Numbers numbers) {
  return DecodeFields(text, Bind(table, record), keys, numbers);
}

}  // namespace core::models::device_json
