/*
 * Decodes a packet received from a client: DecodePacket checks the body's length, then chooses by
 * type. Kinds with variable contents go to their own decoders, while PUBREL and the empty ones are
 * handled here. Only PUBLISH looks at the header flags, so the others rely on DecodeFixedHeader
 * having checked them.
 */
#include "shared/mqtt_codec/decoders.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {
namespace {

core::Result<Packet_t> decodeEmpty(std::string_view body, Packet_t packet) {
  if (!body.empty()) return core::Error{"body on a packet that has none"};
  return packet;
}

}  // namespace

core::Result<Packet_t> DecodePacket(const FixedHeader_t& header, std::string_view body) {
  if (body.size() != header.remainingLength) return core::Error{"body of the wrong length"};
  switch (header.Type()) {
    case PacketType::CONNECT:
      return DecodeConnect(body);
    case PacketType::PUBLISH:
      return DecodePublish(header.Flags(), body);
    case PacketType::SUBSCRIBE:
      return DecodeSubscribe(body);
    case PacketType::UNSUBSCRIBE:
      return DecodeUnsubscribe(body);
    case PacketType::PUBREL: {
      // Exactly two bytes, so the Uint16() below cannot come back empty.
      if (body.size() != 2) return core::Error{"PUBREL of the wrong length"};
      bodyReader_t r(body);
      return Packet_t(PubrelPacket_t{*r.Uint16()});
    }
    case PacketType::PINGREQ:
      return decodeEmpty(body, PingreqPacket_t{});
    case PacketType::DISCONNECT:
      return decodeEmpty(body, DisconnectPacket_t{});
    // These kinds are reported by type with their body unread, leaving the response to the caller.
    case PacketType::CONNACK:
    case PacketType::PUBACK:
    case PacketType::PUBREC:
    case PacketType::PUBCOMP:
    case PacketType::SUBACK:
    case PacketType::UNSUBACK:
    case PacketType::PINGRESP:
      return Packet_t(UnexpectedPacket_t{header.Type()});
  }
  // Reached by types 0 and 15, which have no case.
  return core::Error{"reserved packet type"};
}

}  // namespace shared::mqtt_codec
