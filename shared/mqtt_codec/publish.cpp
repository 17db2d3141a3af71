/*
 * Decodes PUBLISH bodies and encodes the QoS 0 form through AppendPublish. The payload has no
 * length of its own, so it is whatever remains once topic and identifier are read.
 */
#include "shared/mqtt_codec/broker_packets.h"
#include "shared/mqtt_codec/decoders.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {

core::Result<Packet_t> DecodePublish(std::uint8_t flags, std::string_view body) {
  PublishPacket_t p;
  p.dup = (flags & 0x08) != 0;
  p.qos = (flags >> 1) & 0x03;
  p.retain = (flags & 0x01) != 0;
  if (p.qos == 3) return core::Error{"PUBLISH with QoS 3"};
  bodyReader_t r(body);
  auto topic = r.String();
  if (!topic) return core::Error{topic.message()};
  p.topic = std::move(*topic);
  // At QoS 0 no identifier is sent; reading one would swallow the first two payload bytes.
  // packetId then stays 0.
  if (p.qos > 0) {
    auto id = r.Uint16();
    if (!id) return core::Error{id.message()};
    p.packetId = *id;
  }
  p.payload = r.Rest();
  return Packet_t(std::move(p));
}

core::Result<std::string> EncodePublish(std::string_view topic, std::string_view payload) {
  std::string out;
  if (auto st = AppendPublish(out, topic, payload, 0, false, 0); !st) return core::Error{st.message()};
  return out;
}

}  // namespace shared::mqtt_codec
