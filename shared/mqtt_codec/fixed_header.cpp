#include "shared/mqtt_codec/packet.h"

#include <bitset>

namespace shared::mqtt_codec {
namespace {

// The flags a packet type's fixed header carries. PUBLISH's are DUP, QoS and
// RETAIN, read by its decoder; every other kind has fixed ones, and a
// receiver closes the connection on any others. `resent` marks the kinds
// that 3.1 sends again with DUP.
constexpr int kAnyFlags = -1;
constexpr int kReservedType = -2;
constexpr int kDup = 0b1000;
struct packetKind_t {
  const char* name;
  int flags;
  bool resent = false;
};
constexpr packetKind_t kKinds[16] = {
    {"Reserved", kReservedType},
    {"CONNECT", 0b0000},
    {"CONNACK", 0b0000},
    {"PUBLISH", kAnyFlags},
    {"PUBACK", 0b0000},
    {"PUBREC", 0b0000},
    {"PUBREL", 0b0010, true},
    {"PUBCOMP", 0b0000},
    {"SUBSCRIBE", 0b0010, true},
    {"SUBACK", 0b0000},
    {"UNSUBSCRIBE", 0b0010, true},
    {"UNSUBACK", 0b0000},
    {"PINGREQ", 0b0000},
    {"PINGRESP", 0b0000},
    {"DISCONNECT", 0b0000},
    {"Reserved", kReservedType},
};

// An error when the first byte names a reserved type or flags its type does not carry.
core::Status checkTypeAndFlags(std::uint8_t first, FlagRules rules) {
  const packetKind_t& kind = kKinds[first >> 4];
  const int flags = first & 0x0f;
  if (kind.flags == kReservedType) return core::Error{"reserved packet type"};
  if (kind.flags == kAnyFlags || kind.flags == flags) return {};
  if (rules == FlagRules::Mqtt31 && kind.resent && (kind.flags | kDup) == flags) return {};
  return core::Error{std::string(kind.name) + " with fixed-header flags other than " +
                     std::bitset<4>(static_cast<unsigned>(kind.flags)).to_string()};
}

}  // namespace

FlagRules FlagRulesOf(const ConnectPacket_t& connect) {
  return connect.protocolName == "MQIsdp" ? FlagRules::Mqtt31 : FlagRules::Mqtt311;
}

core::Result<std::optional<FixedHeader_t>> DecodeFixedHeader(std::string_view bytes, std::size_t limit,
                                                             FlagRules rules) {
  if (bytes.empty()) return std::optional<FixedHeader_t>();
  FixedHeader_t h;
  h.first = static_cast<std::uint8_t>(bytes[0]);
  if (auto st = checkTypeAndFlags(h.first, rules); !st) return core::Error{st.message()};
  std::uint32_t multiplier = 1;
  for (std::size_t i = 1;; ++i) {
    if (i > 4) return core::Error{"malformed remaining length"};
    if (i >= bytes.size()) return std::optional<FixedHeader_t>();
    const auto digit = static_cast<std::uint8_t>(bytes[i]);
    h.remainingLength += (digit & 0x7f) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) {
      h.size = i + 1;
      break;
    }
  }
  // Refused before a byte of the body is read or memory reserved for it.
  if (h.size + h.remainingLength > limit) return core::Error{"packet larger than " + std::to_string(limit) + " bytes"};
  return std::optional<FixedHeader_t>(h);
}

const char* PacketTypeName(PacketType type) { return kKinds[static_cast<std::uint8_t>(type) & 0x0f].name; }

}  // namespace shared::mqtt_codec
