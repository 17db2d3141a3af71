#pragma once
// MQTT 3.1.1 control packets as a server (the coupler server) reads and
// writes them (MQTT 3.1, "MQIsdp" level 3, reads the same but for the
// fixed-header flags, see FlagRules). Decoding and
// encoding are pure functions over bytes; any thread. The decoder treats its
// input as hostile: every length is checked against what is there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/result/result.h"

namespace shared::mqtt_codec {

// A control packet holds at most this many bytes, fixed header included.
inline constexpr std::size_t kMaxPacketSize = 4096;

enum class PacketType : std::uint8_t {
  CONNECT = 1,
  CONNACK,
  PUBLISH,
  PUBACK,
  PUBREC,
  PUBREL,
  PUBCOMP,
  SUBSCRIBE,
  SUBACK,
  UNSUBSCRIBE,
  UNSUBACK,
  PINGREQ,
  PINGRESP,
  DISCONNECT,
};
const char* PacketTypeName(PacketType type);

struct ConnectPacket_t {
  std::string protocolName;
  std::uint8_t protocolLevel = 0;
  std::uint8_t connectFlags = 0;
  std::uint16_t keepAliveSeconds = 0;
  std::string clientId;
  std::string willTopic;
  std::string willMessage;
  std::string username;
  std::string password;

  bool CleanSession() const { return (connectFlags & 0x02) != 0; }
  bool UsernameFlag() const { return (connectFlags & 0x80) != 0; }
  bool PasswordFlag() const { return (connectFlags & 0x40) != 0; }
};

struct PublishPacket_t {
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  std::uint16_t packetId = 0;  // QoS 1 and 2 only
  std::string payload;
};

struct SubscribePacket_t {
  std::uint16_t packetId = 0;
  std::vector<std::string> filters;  // the requested QoS is not used
};

struct UnsubscribePacket_t {
  std::uint16_t packetId = 0;
  std::vector<std::string> filters;
};

struct PubrelPacket_t {
  std::uint16_t packetId = 0;
};

struct PingreqPacket_t {};
struct DisconnectPacket_t {};

// A well-formed packet a client has no business sending to a server.
struct UnexpectedPacket_t {
  PacketType type;
};

using Packet_t = std::variant<ConnectPacket_t, PublishPacket_t, SubscribePacket_t, UnsubscribePacket_t,
                              PubrelPacket_t, PingreqPacket_t, DisconnectPacket_t, UnexpectedPacket_t>;

// The first byte and the remaining length.
struct FixedHeader_t {
  std::uint8_t first = 0;
  std::uint32_t remainingLength = 0;
  std::size_t size = 0;  // bytes of the fixed header itself

  PacketType Type() const { return static_cast<PacketType>(first >> 4); }
  std::uint8_t Flags() const { return first & 0x0f; }
};

// The table of fixed-header flags a connection's packets are checked
// against. MQTT 3.1 sets DUP on a resent PUBREL, SUBSCRIBE or UNSUBSCRIBE
// (QoS 1 messages there); 3.1.1 fixes their flags to 0010.
enum class FlagRules : std::uint8_t { Mqtt311, Mqtt31 };
// The rules of the protocol a CONNECT names ("MQIsdp": 3.1).
FlagRules FlagRulesOf(const ConnectPacket_t& connect);

// nullopt: more bytes are needed. An error: the first byte names a reserved
// packet type or fixed-header flags other than its type's under `rules`
// (any for PUBLISH), the remaining length is malformed, or the packet would
// exceed `limit` bytes in all. Both sides' decoders take the header as this
// gives it.
core::Result<std::optional<FixedHeader_t>> DecodeFixedHeader(std::string_view bytes, std::size_t limit,
                                                             FlagRules rules = FlagRules::Mqtt311);
// The packet from its fixed header and exactly `remainingLength` body bytes.
core::Result<Packet_t> DecodePacket(const FixedHeader_t& header, std::string_view body);

// Connect return codes; 255 is no code of MQTT 3.1.1 and is sent as it is.
inline constexpr std::uint8_t kConnackAccepted = 0;
inline constexpr std::uint8_t kConnackBadProtocolVersion = 1;
inline constexpr std::uint8_t kConnackIdentifierRejected = 2;
inline constexpr std::uint8_t kConnackServerUnavailable = 3;
inline constexpr std::uint8_t kConnackBadUsernameOrPassword = 4;
inline constexpr std::uint8_t kConnackNotAuthorized = 5;
inline constexpr std::uint8_t kConnackRefused = 255;
// 0 when the CONNECT may go on to the identity check, else the code to send.
std::uint8_t ValidateConnect(const ConnectPacket_t& connect);

std::string EncodeConnack(std::uint8_t returnCode);
// QoS 0, not retained, no packet identifier. Error: the topic is too long.
core::Result<std::string> EncodePublish(std::string_view topic, std::string_view payload);
std::string EncodePuback(std::uint16_t packetId);
std::string EncodePubrec(std::uint16_t packetId);
std::string EncodePubcomp(std::uint16_t packetId);
// One return code 0 (maximum QoS 0) per filter.
std::string EncodeSuback(std::uint16_t packetId, std::size_t filters);
std::string EncodeUnsuback(std::uint16_t packetId);
std::string EncodePingresp();

}  // namespace shared::mqtt_codec
