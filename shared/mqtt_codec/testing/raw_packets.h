#pragma once
// Raw MQTT bytes for tests: packets built field by field, so that broken
// ones can be built too. Test code only; pure, any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace shared::mqtt_codec::test {

struct connectSpec_t {
  std::string protocolName = "MQTT";
  std::uint8_t level = 4;
  std::uint8_t flags = 0x02;  // clean session
  std::uint16_t keepAlive = 0;
  std::string clientId = "c1";
  std::optional<std::string> username{};
  std::optional<std::string> password{};
};

// Username and password are written when given, whatever the flags say.
std::string ConnectPacket(const connectSpec_t& spec);
// Fixed header (type and flags in `first`) with a body of any length.
std::string Packet(std::uint8_t first, const std::string& body);
std::string Uint16(std::uint16_t v);
std::string Str(const std::string& s);  // 16-bit length, then the bytes

}  // namespace shared::mqtt_codec::test
