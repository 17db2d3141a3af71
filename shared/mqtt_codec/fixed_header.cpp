#include "shared/mqtt_codec/packet.h"

namespace shared::mqtt_codec {

core::Result<std::optional<FixedHeader_t>> DecodeFixedHeader(std::string_view bytes, std::size_t limit) {
  if (bytes.empty()) return std::optional<FixedHeader_t>();
  FixedHeader_t h;
  h.first = static_cast<std::uint8_t>(bytes[0]);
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

const char* PacketTypeName(PacketType type) {
  static const char* const kNames[] = {"Reserved", "CONNECT", "CONNACK", "PUBLISH", "PUBACK", "PUBREC",
                                       "PUBREL", "PUBCOMP", "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK",
                                       "PINGREQ", "PINGRESP", "DISCONNECT", "Reserved"};
  return kNames[static_cast<std::uint8_t>(type) & 0x0f];
}

}  // namespace shared::mqtt_codec
