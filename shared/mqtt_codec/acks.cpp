/*
 * Builds short replies to a client: PUBACK, PUBREC and PUBCOMP are EncodeIdOnly with flags 0 and
 * the caller's identifier, while PINGRESP is a fixed header alone, announcing no body.
 */
#include "shared/mqtt_codec/packet.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {
namespace {

std::uint8_t code(PacketType t) { return static_cast<std::uint8_t>(t); }

}  // namespace

std::string EncodePuback(std::uint16_t packetId) { return EncodeIdOnly(code(PacketType::PUBACK), 0, packetId); }
std::string EncodePubrec(std::uint16_t packetId) { return EncodeIdOnly(code(PacketType::PUBREC), 0, packetId); }
std::string EncodePubcomp(std::uint16_t packetId) { return EncodeIdOnly(code(PacketType::PUBCOMP), 0, packetId); }
std::string EncodePingresp() { return FixedHeader(code(PacketType::PINGRESP), 0, 0); }

}  // namespace shared::mqtt_codec
