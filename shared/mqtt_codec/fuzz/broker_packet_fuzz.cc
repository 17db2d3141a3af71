// Feeds arbitrary bytes to the client's decoder as a broker's stream would:
// packet after packet. Decoded packets must hold together: a PUBLISH
// encodes back to a packet that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/mqtt_codec/broker_packets.h"

using namespace shared::mqtt_codec;

namespace {

// The client's own cap is far larger; a smaller one keeps runs fast.
constexpr std::size_t kLimit = 1 << 16;

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const PublishPacket_t& p) {
  std::string bytes;
  check(AppendPublish(bytes, p.topic, p.payload, p.qos, p.retain, p.packetId).ok());
  auto h = DecodeFixedHeader(bytes, SIZE_MAX);
  check(h.ok() && h.value().has_value());
  auto again = DecodeBrokerPacket(**h, std::string_view(bytes).substr((*h)->size));
  check(again.ok());
  const auto& q = std::get<PublishPacket_t>(*again);
  check(q.topic == p.topic && q.payload == p.payload && q.qos == p.qos && q.retain == p.retain &&
        (p.qos == 0 || q.packetId == p.packetId));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  while (!stream.empty()) {
    auto h = DecodeFixedHeader(stream, kLimit);
    if (!h.ok() || !h.value().has_value()) return 0;
    const FixedHeader_t header = **h;
    check(header.size + header.remainingLength <= kLimit);
    if (stream.size() < header.size + header.remainingLength) return 0;
    auto packet = DecodeBrokerPacket(header, stream.substr(header.size, header.remainingLength));
    stream.remove_prefix(header.size + header.remainingLength);
    if (!packet.ok()) return 0;
    if (const auto* p = std::get_if<PublishPacket_t>(&*packet)) roundTrip(*p);
    if (const auto* s = std::get_if<SubackPacket_t>(&*packet)) check(!s->returnCodes.empty());
  }
  return 0;
}
