#pragma once
// Decoders of the single packet kinds, called by DecodePacket once the fixed
// header is known. Internal to the codec; pure, any thread.

#include <cstdint>
#include <string_view>

#include "shared/mqtt_codec/packet.h"

namespace shared::mqtt_codec {

core::Result<Packet_t> DecodeConnect(std::string_view body);
core::Result<Packet_t> DecodePublish(std::uint8_t flags, std::string_view body);
core::Result<Packet_t> DecodeSubscribe(std::string_view body);
core::Result<Packet_t> DecodeUnsubscribe(std::string_view body);

}  // namespace shared::mqtt_codec
