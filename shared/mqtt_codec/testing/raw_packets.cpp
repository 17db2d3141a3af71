/*
 * Builds test packets without checking them: strings get a length prefix, and Packet puts the
 * first byte and the body's true length in front.
 */
#include "shared/mqtt_codec/testing/raw_packets.h"

namespace shared::mqtt_codec::test {

std::string Uint16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The cast keeps the low 16 bits, so the prefix matches only up to 65535 bytes.
std::string Str(const std::string& s) { return Uint16(static_cast<std::uint16_t>(s.size())) + s; }

std::string Packet(std::uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = body.size();
  // An empty body still gets one length byte, 0.
  do {
    std::uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (n > 0);
  return out + body;
}

std::string ConnectPacket(const connectSpec_t& s) {
  std::string body = Str(s.protocolName) + static_cast<char>(s.level) + static_cast<char>(s.flags) + Uint16(s.keepAlive) +
                     Str(s.clientId);
  if (s.username) body += Str(*s.username);
  if (s.password) body += Str(*s.password);
  return Packet(0x10, body);
}

}  // namespace shared::mqtt_codec::test
