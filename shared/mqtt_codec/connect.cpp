/*
 * Reads a CONNECT body, judges it and encodes the CONNACK. DecodeConnect fails only on broken
 * structure; ValidateConnect maps the decoded fields to a return code, which EncodeConnack puts on
 * the wire. An unsupported protocol version therefore decodes and gets a code.
 */
#include "shared/mqtt_codec/decoders.h"

#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {

core::Result<Packet_t> DecodeConnect(std::string_view body) {
  bodyReader_t r(body);
  ConnectPacket_t c;
  auto name = r.String();
  if (!name) return core::Error{name.message()};
  c.protocolName = *name;
  auto level = r.Byte();
  if (!level) return core::Error{level.message()};
  auto flags = r.Byte();
  if (!flags) return core::Error{flags.message()};
  auto keepAlive = r.Uint16();
  if (!keepAlive) return core::Error{keepAlive.message()};
  c.protocolLevel = *level;
  c.connectFlags = *flags;
  c.keepAliveSeconds = *keepAlive;
  // Fields in their order, each present only when its flag says so.
  struct Field {
    // With flags 0xc2 the will fields are skipped, and identifier, user name and password are
    // read. Skipped fields keep their defaults.
    bool present;
    std::string* into;
  };
  const bool will = (c.connectFlags & 0x04) != 0;
  for (const Field& f : {Field{true, &c.clientId}, Field{will, &c.willTopic}, Field{will, &c.willMessage},
                         Field{c.UsernameFlag(), &c.username}, Field{c.PasswordFlag(), &c.password}}) {
    if (!f.present) continue;
    auto s = r.String();
    if (!s) return core::Error{s.message()};
    *f.into = std::move(*s);
  }
  // Catches flags that disagree with the payload, such as a password sent with its bit clear.
  if (!r.AtEnd()) return core::Error{"bytes after the CONNECT payload"};
  return Packet_t(std::move(c));
}

// The first failing check decides the code: "MQTT" with level 3 is a bad version, an unknown name
// is refused at any level.
std::uint8_t ValidateConnect(const ConnectPacket_t& c) {
  if (c.PasswordFlag() && !c.UsernameFlag()) return kConnackBadUsernameOrPassword;
  if ((c.connectFlags & 0x01) != 0) return kConnackRefused;
  if ((c.protocolName == "MQIsdp" && c.protocolLevel != 3) || (c.protocolName == "MQTT" && c.protocolLevel != 4)) {
    return kConnackBadProtocolVersion;
  }
  if (c.protocolName != "MQIsdp" && c.protocolName != "MQTT") return kConnackRefused;
  // Identifier, user name and password cannot exceed 65535 bytes: their
  // lengths are 16-bit, and the packet limit is far below.
  if (c.clientId.empty() && !c.CleanSession()) return kConnackIdentifierRejected;
  return kConnackAccepted;
}

// The braces build the string from four characters, so the zero byte (no session present) is kept.
std::string EncodeConnack(std::uint8_t returnCode) {
  return {'\x20', '\x02', '\x00', static_cast<char>(returnCode)};
}

}  // namespace shared::mqtt_codec
