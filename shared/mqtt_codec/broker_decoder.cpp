/*
 * Turns one packet from a broker into the matching alternative of BrokerPacket_t, or an error.
 * DecodeBrokerPacket compares the body with the announced length, then picks a decoder by type.
 * Header flags are only passed on for PUBLISH; for the other types they must already have been
 * checked by DecodeFixedHeader.
 */
#include "shared/mqtt_codec/broker_packets.h"

#include "shared/mqtt_codec/decoders.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {
namespace {

// The exact size check is what makes the unconditional dereference of Uint16() valid.
core::Result<BrokerPacket_t> decodeIdOnly(PacketType type, std::string_view body) {
  if (body.size() != 2) return core::Error{std::string(PacketTypeName(type)) + " of the wrong length"};
  bodyReader_t r(body);
  return BrokerPacket_t(AckPacket_t{type, *r.Uint16()});
}

core::Result<BrokerPacket_t> decodeConnack(std::string_view body) {
  if (body.size() != 2) return core::Error{"CONNACK of the wrong length"};
  const auto flags = static_cast<std::uint8_t>(body[0]);
  // Only bit 0 may be set: 0x01 means session present, 0x02 is an error. A non-zero return code
  // still decodes, as a refusal is the caller's to handle.
  if ((flags & 0xfe) != 0) return core::Error{"CONNACK with reserved flags"};
  return BrokerPacket_t(ConnackPacket_t{(flags & 0x01) != 0, static_cast<std::uint8_t>(body[1])});
}

core::Result<BrokerPacket_t> decodeSuback(std::string_view body) {
  bodyReader_t r(body);
  // What follows the identifier is one code per byte: 00 07 01 80 gives identifier 7 and codes
  // 0x01, 0x80.
  auto id = r.Uint16();
  if (!id) return core::Error{id.message()};
  SubackPacket_t s{*id, {}};
  while (!r.AtEnd()) s.returnCodes.push_back(*r.Byte());
  if (s.returnCodes.empty()) return core::Error{"SUBACK without return codes"};
  return BrokerPacket_t(std::move(s));
}

}  // namespace

core::Result<BrokerPacket_t> DecodeBrokerPacket(const FixedHeader_t& header, std::string_view body) {
  if (body.size() != header.remainingLength) return core::Error{"body of the wrong length"};
  const PacketType type = header.Type();
  switch (type) {
    case PacketType::CONNACK:
      return decodeConnack(body);
    case PacketType::PUBLISH: {
      auto p = DecodePublish(header.Flags(), body);
      if (!p) return core::Error{p.message()};
      // Moves the packet from the server side's variant into this one; std::get would throw if a
      // success held another alternative.
      return BrokerPacket_t(std::move(std::get<PublishPacket_t>(*p)));
    }
    case PacketType::PUBACK:
    case PacketType::PUBREC:
    case PacketType::PUBREL:
    case PacketType::PUBCOMP:
    case PacketType::UNSUBACK:
      return decodeIdOnly(type, body);
    case PacketType::SUBACK:
      return decodeSuback(body);
    case PacketType::PINGRESP:
      if (!body.empty()) return core::Error{"body on a packet that has none"};
      return BrokerPacket_t(PingrespPacket_t{});
    // Kinds only a client sends come back as a value, not an error, with their body unread.
    case PacketType::CONNECT:
    case PacketType::SUBSCRIBE:
    case PacketType::UNSUBSCRIBE:
    case PacketType::PINGREQ:
    case PacketType::DISCONNECT:
      return BrokerPacket_t(UnexpectedPacket_t{type});
  }
  // Types 0 and 15 match no case and end here.
  return core::Error{"reserved packet type"};
}

}  // namespace shared::mqtt_codec
