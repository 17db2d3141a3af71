/*
 * Decodes SUBSCRIBE and UNSUBSCRIBE through one shared loop and encodes their acknowledgements.
 * The two bodies differ only in the QoS byte after each filter, which withQos selects.
 */
#include "shared/mqtt_codec/decoders.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {
namespace {

// A packet identifier, then at least one filter, each followed by a
// requested QoS byte when `withQos`.
core::Result<std::pair<std::uint16_t, std::vector<std::string>>> decodeFilters(std::string_view body, bool withQos) {
  bodyReader_t r(body);
  auto id = r.Uint16();
  if (!id) return core::Error{id.message()};
  std::vector<std::string> filters;
  // Filters carry no count, so the body must end exactly after a whole entry; a partial one fails
  // the entire packet.
  while (!r.AtEnd()) {
    auto filter = r.String();
    if (!filter) return core::Error{filter.message()};
    if (withQos) {
      // Read only to step over it: its value is neither checked nor kept.
      auto qos = r.Byte();
      if (!qos) return core::Error{qos.message()};
    }
    filters.push_back(std::move(*filter));
  }
  if (filters.empty()) return core::Error{"no topic filter"};
  return std::make_pair(*id, std::move(filters));
}

}  // namespace

core::Result<Packet_t> DecodeSubscribe(std::string_view body) {
  auto f = decodeFilters(body, true);
  if (!f) return core::Error{f.message()};
  return Packet_t(SubscribePacket_t{f->first, std::move(f->second)});
}

core::Result<Packet_t> DecodeUnsubscribe(std::string_view body) {
  auto f = decodeFilters(body, false);
  if (!f) return core::Error{f.message()};
  return Packet_t(UnsubscribePacket_t{f->first, std::move(f->second)});
}

std::string EncodeSuback(std::uint16_t packetId, std::size_t filters) {
  // Two identifier bytes plus one code per filter: 3 filters give a remaining length of 5.
  std::string out = FixedHeader(static_cast<std::uint8_t>(PacketType::SUBACK), 0, 2 + filters);
  AppendUint16(out, packetId);
  out.append(filters, '\0');
  return out;
}

std::string EncodeUnsuback(std::uint16_t packetId) {
  return EncodeIdOnly(static_cast<std::uint8_t>(PacketType::UNSUBACK), 0, packetId);
}

}  // namespace shared::mqtt_codec
