// Feeds arbitrary bytes to the packet decoder as a coupler's stream would:
// packet after packet, each under the 4096-byte limit, with the flag rules
// of the last CONNECT's protocol. Decoded packets must
// hold together: a PUBLISH encodes back to a packet that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/mqtt_codec/packet.h"

using namespace shared::mqtt_codec;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const PublishPacket_t& p) {
  auto bytes = EncodePublish(p.topic, p.payload);
  check(bytes.ok());
  auto h = DecodeFixedHeader(*bytes, SIZE_MAX);
  check(h.ok() && h.value().has_value());
  auto again = DecodePacket(**h, std::string_view(*bytes).substr((*h)->size));
  check(again.ok());
  const auto& q = std::get<PublishPacket_t>(*again);
  check(q.topic == p.topic && q.payload == p.payload && q.qos == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  FlagRules rules = FlagRules::Mqtt311;
  while (!stream.empty()) {
    auto h = DecodeFixedHeader(stream, kMaxPacketSize, rules);
    if (!h.ok() || !h.value().has_value()) return 0;
    const FixedHeader_t header = **h;
    check(header.size + header.remainingLength <= kMaxPacketSize);
    if (stream.size() < header.size + header.remainingLength) return 0;
    auto packet = DecodePacket(header, stream.substr(header.size, header.remainingLength));
    stream.remove_prefix(header.size + header.remainingLength);
    if (!packet.ok()) return 0;
    if (const auto* c = std::get_if<ConnectPacket_t>(&*packet)) {
      (void)ValidateConnect(*c);
      rules = FlagRulesOf(*c);
    }
    if (const auto* p = std::get_if<PublishPacket_t>(&*packet)) roundTrip(*p);
    if (const auto* s = std::get_if<SubscribePacket_t>(&*packet)) check(EncodeSuback(s->packetId, s->filters.size()).size() >= 4);
  }
  return 0;
}
