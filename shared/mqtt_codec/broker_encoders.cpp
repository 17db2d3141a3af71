/*
 * Serialises the packets a client sends, as a fixed header followed by a body. Most encoders with
 * a body build it first, because the header must state its length; AppendPublish computes the
 * length instead and writes straight into the caller's buffer. Caller-supplied strings are
 * measured against the 16-bit limit before appendString writes their length prefix.
 */
#include "shared/mqtt_codec/broker_packets.h"
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {
namespace {

constexpr std::size_t kMaxField = 0xffff;
// Four bytes of remaining length hold at most this.
constexpr std::size_t kMaxRemainingLength = 268435455;

std::uint8_t typeCode(PacketType t) { return static_cast<std::uint8_t>(t); }

// The cast keeps the low 16 bits, so a string of 65536 bytes would announce length 0. Callers must
// check the size first.
void appendString(std::string& out, std::string_view s) {
  AppendUint16(out, static_cast<std::uint16_t>(s.size()));
  out += s;
}

}  // namespace

core::Result<std::string> EncodeConnect(const ConnectRequest_t& c) {
  const bool withUser = !c.username.empty();
  const Will_t none{};
  const Will_t& will = c.will ? *c.will : none;
  // Checks all five, even those not sent: an overlong password is an error without a user name
  // too. `none` supplies empty fields when there is no will.
  for (std::string_view f : {std::string_view(c.clientId), std::string_view(c.username), std::string_view(c.password),
                             std::string_view(will.topic), std::string_view(will.payload)}) {
    if (f.size() > kMaxField) return core::Error{"CONNECT field longer than 65535 bytes"};
  }
  std::string body;
  appendString(body, "MQTT");
  body += '\x04';
  std::uint8_t flags = c.cleanSession ? 0x02 : 0x00;
  // Sets the user name and password bits together, so an empty password is still written, as a
  // zero length.
  if (withUser) flags |= 0xc0;
  // A retained will with QoS 1 adds 0x04 | 0x08 | 0x20 = 0x2c; with a user and a clean session the
  // byte is 0xee.
  if (c.will) flags |= static_cast<std::uint8_t>(0x04 | (will.qos & 0x03) << 3 | (will.retain ? 0x20 : 0));
  body += static_cast<char>(flags);
  AppendUint16(body, c.keepAliveSeconds);
  appendString(body, c.clientId);
  // The fields carry no tags: a reader knows them by the flags and this order alone, so both must
  // change together.
  if (c.will) {
    appendString(body, will.topic);
    appendString(body, will.payload);
  }
  if (withUser) {
    appendString(body, c.username);
    appendString(body, c.password);
  }
  return FixedHeader(typeCode(PacketType::CONNECT), 0, body.size()) + body;
}

core::Status AppendPublish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos,
                           bool retain, std::uint16_t packetId) {
  if (topic.size() > kMaxField) return core::Error{"topic longer than 65535 bytes"};
  // Topic "t" and payload "xy" with QoS 1 give 2 + 1 + 2 + 2 = 7. Both size checks come before the
  // first append, which keeps `out` untouched on an error.
  const std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  if (remaining > kMaxRemainingLength) return core::Error{"payload larger than a packet holds"};
  const auto flags = static_cast<std::uint8_t>(qos << 1 | (retain ? 1 : 0));
  out += FixedHeader(typeCode(PacketType::PUBLISH), flags, remaining);
  appendString(out, topic);
  if (qos > 0) AppendUint16(out, packetId);
  out += payload;
  return {};
}

core::Result<std::string> EncodeSubscribe(std::uint16_t packetId, const std::vector<SubscribeFilter_t>& filters) {
  std::string body;
  AppendUint16(body, packetId);
  for (const auto& f : filters) {
    if (f.filter.size() > kMaxField) return core::Error{"topic filter longer than 65535 bytes"};
    appendString(body, f.filter);
    body += static_cast<char>(f.qos);
  }
  // SUBSCRIBE, UNSUBSCRIBE and PUBREL must carry flags 0010; DecodeFixedHeader refuses them with
  // 0000.
  return FixedHeader(typeCode(PacketType::SUBSCRIBE), 0x02, body.size()) + body;
}

// Unlike SUBSCRIBE, no QoS byte follows a filter. One overlong filter fails the whole packet.
core::Result<std::string> EncodeUnsubscribe(std::uint16_t packetId, const std::vector<std::string>& filters) {
  std::string body;
  AppendUint16(body, packetId);
  for (const auto& f : filters) {
    if (f.size() > kMaxField) return core::Error{"topic filter longer than 65535 bytes"};
    appendString(body, f);
  }
  return FixedHeader(typeCode(PacketType::UNSUBSCRIBE), 0x02, body.size()) + body;
}

std::string EncodePubrel(std::uint16_t packetId) { return EncodeIdOnly(typeCode(PacketType::PUBREL), 0x02, packetId); }
std::string EncodePingreq() { return FixedHeader(typeCode(PacketType::PINGREQ), 0, 0); }
std::string EncodeDisconnect() { return FixedHeader(typeCode(PacketType::DISCONNECT), 0, 0); }

}  // namespace shared::mqtt_codec
