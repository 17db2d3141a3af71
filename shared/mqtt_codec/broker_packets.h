#pragma once
// The client's side of the MQTT 3.1.1 codec: the packets a client writes to
// a broker and the ones it reads back. Pure functions over bytes, any
// thread; the decoder treats its input as hostile like the server's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/mqtt_codec/packet.h"

namespace shared::mqtt_codec {

struct ConnackPacket_t {
  bool sessionPresent = false;
  std::uint8_t returnCode = 0;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet identifier only.
struct AckPacket_t {
  PacketType type = PacketType::PUBACK;
  std::uint16_t packetId = 0;
};

struct SubackPacket_t {
  std::uint16_t packetId = 0;
  std::vector<std::uint8_t> returnCodes;  // one per filter; 0x80: refused
};

struct PingrespPacket_t {};

using BrokerPacket_t =
    std::variant<ConnackPacket_t, PublishPacket_t, AckPacket_t, SubackPacket_t, PingrespPacket_t, UnexpectedPacket_t>;

// A packet a broker sent, from its fixed header and exactly
// `remainingLength` body bytes.
core::Result<BrokerPacket_t> DecodeBrokerPacket(const FixedHeader_t& header, std::string_view body);

// What the broker publishes for a client whose connection ends without
// DISCONNECT.
struct Will_t {
  std::string topic{};
  std::string payload{};
  std::uint8_t qos = 0;
  bool retain = false;
};

struct ConnectRequest_t {
  std::string clientId{};
  std::string username{};  // empty: none
  std::string password{};  // sent only with a user name
  std::uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
  std::optional<Will_t> will{};
};

// MQTT 3.1.1 ("MQTT", level 4). Error: a field longer than 65535 bytes.
core::Result<std::string> EncodeConnect(const ConnectRequest_t& connect);
// Appends one PUBLISH to `out`; `packetId` only with QoS 1 and 2. Error
// (nothing appended): the topic is too long.
core::Status AppendPublish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos,
                           bool retain, std::uint16_t packetId);
struct SubscribeFilter_t {
  std::string filter;
  std::uint8_t qos = 0;
};
core::Result<std::string> EncodeSubscribe(std::uint16_t packetId, const std::vector<SubscribeFilter_t>& filters);
core::Result<std::string> EncodeUnsubscribe(std::uint16_t packetId, const std::vector<std::string>& filters);
std::string EncodePubrel(std::uint16_t packetId);
std::string EncodePingreq();
std::string EncodeDisconnect();

}  // namespace shared::mqtt_codec
