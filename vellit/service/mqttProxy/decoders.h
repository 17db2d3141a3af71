#pragma once
// Decoders of the single packet kinds, called by DecodePacket once the fixed
// header is known. Internal to mqttProxy; pure, any thread.

#include <cstdint>
#include <string_view>

#include "vellit/service/mqttProxy/packet.h"

namespace vellit::mqttProxy {

core::Result<Packet_t> DecodeConnect(std::string_view body);
core::Result<Packet_t> DecodePublish(std::uint8_t flags, std::string_view body);
core::Result<Packet_t> DecodeSubscribe(std::string_view body);
core::Result<Packet_t> DecodeUnsubscribe(std::string_view body);

}  // namespace vellit::mqttProxy
