/*
 * Checks the client's side of the codec against explicit wire bytes, in both directions. Incoming
 * packets pass through decodeBrokerBytes, which chains DecodeFixedHeader and DecodeBrokerPacket as
 * a receiver would, so a malformed one may fail at either stage. Encoders are compared byte for
 * byte with packets put together from the Packet, Str and Uint16 helpers.
 */
#include "shared/mqtt_codec/broker_packets.h"

#include <gtest/gtest.h>

#include "shared/mqtt_codec/testing/raw_packets.h"

namespace shared::mqtt_codec {
namespace {

using test::Packet;
using test::Str;
using test::Uint16;

// The header result has two layers: an error, or an optional that is empty while bytes are still
// lacking. Both become errors here, so a test sees only that decoding failed. The limit of 1 << 20
// bytes is far above any packet used, and `size` skips the header to reach the body.
core::Result<BrokerPacket_t> decodeBrokerBytes(const std::string& bytes) {
  auto h = DecodeFixedHeader(bytes, 1 << 20);
  if (!h) return core::Error{h.message()};
  if (!h.value()) return core::Error{"incomplete"};
  return DecodeBrokerPacket(**h, std::string_view(bytes).substr((*h)->size));
}

// Wrong flags and type 15 fail in the fixed header; wrong lengths and contents get past it and
// fail in the body. For example, 0x63 has type 6 but flags 0011 where PUBREL needs 0010, and 0x36
// has both QoS bits set. The overlong topic announces 9 bytes and brings 2.
TEST(MqttBrokerPackets, MalformedPacketsAreErrors) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Literals with a zero byte are given their length, since a string built from a bare pointer
  // would end at the zero.
  const std::vector<Case> cases = {
      {"CONNACK too short", Packet(0x20, std::string(1, '\0'))},
      {"CONNACK too long", Packet(0x20, std::string(3, '\0'))},
      {"CONNACK reserved acknowledge flags", Packet(0x20, std::string("\x02\x00", 2))},
      {"CONNACK with fixed-header flags", Packet(0x21, std::string(2, '\0'))},
      {"PUBACK without identifier", Packet(0x40, "")},
      {"PUBACK with three bytes", Packet(0x40, std::string(3, '\0'))},
      {"PUBREL without its flags", Packet(0x60, Uint16(1))},
      {"PUBREL with flags 0011", Packet(0x63, Uint16(1))},
      {"PUBACK with flags 1000", Packet(0x48, Uint16(1))},
      {"SUBACK with flags 0010", Packet(0x92, Uint16(1) + std::string(1, '\0'))},
      {"UNSUBACK with flags 0010", Packet(0xb2, Uint16(1))},
      {"PINGRESP with flags 0001", Packet(0xd1, "")},
      {"SUBACK without return codes", Packet(0x90, Uint16(1))},
      {"SUBACK of one byte", Packet(0x90, std::string(1, '\0'))},
      {"PINGRESP with a body", Packet(0xd0, "x")},
      {"PUBLISH with QoS 3", Packet(0x36, Str("t") + Uint16(1))},
      {"PUBLISH topic longer than the packet", Packet(0x30, Uint16(9) + "ab")},
      {"PUBLISH QoS 1 without identifier", Packet(0x32, Str("t") + "x")},
      {"reserved packet type 15", Packet(0xf0, "")},
  };
  // EXPECT with the case name lets the remaining cases run after a failure and tells which one
  // failed.
  for (const auto& c : cases) EXPECT_FALSE(decodeBrokerBytes(c.bytes).ok()) << c.name;
}

TEST(MqttBrokerPackets, WellFormedPacketsDecode) {
  // First byte 0x01 is session present, second is return code 5: a refused connection is still a
  // well-formed packet.
  auto connack = decodeBrokerBytes(Packet(0x20, std::string("\x01\x05", 2)));
  ASSERT_TRUE(connack.ok()) << connack.message();
  EXPECT_TRUE(std::get<ConnackPacket_t>(*connack).sessionPresent);
  EXPECT_EQ(std::get<ConnackPacket_t>(*connack).returnCode, 5);

  struct AckCase {
    std::uint8_t first;
    PacketType type;
  };
  // The high four bits are the type, the low four its flags; PUBREL alone needs 0010, hence 0x62.
  // The identifier 0x1234 has two different bytes, so reading them in the wrong order would give
  // 0x3412 and fail.
  for (const auto& c : {AckCase{0x40, PacketType::PUBACK}, AckCase{0x50, PacketType::PUBREC},
                        AckCase{0x62, PacketType::PUBREL}, AckCase{0x70, PacketType::PUBCOMP},
                        AckCase{0xb0, PacketType::UNSUBACK}}) {
    auto p = decodeBrokerBytes(Packet(c.first, Uint16(0x1234)));
    ASSERT_TRUE(p.ok()) << PacketTypeName(c.type) << ": " << p.message();
    EXPECT_EQ(std::get<AckPacket_t>(*p).type, c.type);
    EXPECT_EQ(std::get<AckPacket_t>(*p).packetId, 0x1234);
  }

  // The refusal 0x80 must stay in the list beside the granted QoS, in the order of the filters.
  auto suback = decodeBrokerBytes(Packet(0x90, Uint16(7) + std::string("\x01\x80", 2)));
  ASSERT_TRUE(suback.ok()) << suback.message();
  EXPECT_EQ(std::get<SubackPacket_t>(*suback).returnCodes, (std::vector<std::uint8_t>{0x01, 0x80}));

  // 0x3b is type 3 with flags 1011: DUP set, QoS 01, RETAIN set.
  auto publish = decodeBrokerBytes(Packet(0x3b, Str("a/b") + Uint16(9) + "payload"));
  ASSERT_TRUE(publish.ok()) << publish.message();
  const auto& p = std::get<PublishPacket_t>(*publish);
  EXPECT_EQ(p.topic, "a/b");
  EXPECT_EQ(p.qos, 1);
  EXPECT_TRUE(p.dup);
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(p.packetId, 9);
  EXPECT_EQ(p.payload, "payload");

  // An empty body is right for both; the second type belongs to clients, so it must decode as
  // unexpected and not fail.
  EXPECT_TRUE(std::holds_alternative<PingrespPacket_t>(*decodeBrokerBytes(Packet(0xd0, ""))));
  EXPECT_TRUE(std::holds_alternative<UnexpectedPacket_t>(*decodeBrokerBytes(Packet(0xc0, ""))));  // PINGREQ
}

TEST(MqttBrokerPackets, EncodedPacketsHaveTheirWireForm) {
  struct Case {
    std::string name;
    std::string encoded;
    std::string expected;
  };
  // AppendPublish writes to a buffer, so these two are made ahead of the table. The QoS 0 call
  // passes an identifier as well, to show that it is left out.
  std::string qos1, qos0;
  ASSERT_TRUE(AppendPublish(qos1, "t", "xy", 1, true, 0x0102).ok());
  ASSERT_TRUE(AppendPublish(qos0, "t", "xy", 0, false, 0x0102).ok());
  // Flags 0xc2 are user name, password and clean session. The anonymous case has 0x02 and no trace
  // of its password. 0xee adds a retained will with QoS 1, whose empty payload still takes a
  // two-byte zero length.
  const std::vector<Case> cases = {
      {"CONNECT with user", *EncodeConnect({.clientId = "c", .username = "u", .password = "p", .keepAliveSeconds = 30}),
       Packet(0x10, Str("MQTT") + std::string("\x04\xc2", 2) + Uint16(30) + Str("c") + Str("u") + Str("p"))},
      {"CONNECT anonymous", *EncodeConnect({.clientId = "c", .password = "ignored", .keepAliveSeconds = 5}),
       Packet(0x10, Str("MQTT") + std::string("\x04\x02", 2) + Uint16(5) + Str("c"))},
      {"CONNECT with a retained will", *EncodeConnect({.clientId = "c", .username = "u", .password = "p",
                                                       .keepAliveSeconds = 30,
                                                       .will = Will_t{.topic = "w", .qos = 1, .retain = true}}),
       Packet(0x10, Str("MQTT") + std::string("\x04\xee", 2) + Uint16(30) + Str("c") + Str("w") + Str("") + Str("u") +
                        Str("p"))},
      {"PUBLISH QoS 1 retained", qos1, Packet(0x33, Str("t") + Uint16(0x0102) + "xy")},
      {"PUBLISH QoS 0 has no identifier", qos0, Packet(0x30, Str("t") + "xy")},
      {"SUBSCRIBE", *EncodeSubscribe(3, {{"a/#", 1}}), Packet(0x82, Uint16(3) + Str("a/#") + std::string(1, '\x01'))},
      {"UNSUBSCRIBE", *EncodeUnsubscribe(4, {"a", "b"}), Packet(0xa2, Uint16(4) + Str("a") + Str("b"))},
      {"PUBREL", EncodePubrel(5), Packet(0x62, Uint16(5))},
      {"PINGREQ", EncodePingreq(), Packet(0xc0, "")},
      {"DISCONNECT", EncodeDisconnect(), Packet(0xe0, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

  // 0x10000 is 65536, one more than a 16-bit length can state. The buffer must keep its earlier
  // content when the append fails.
  std::string untouched = "kept";
  EXPECT_FALSE(AppendPublish(untouched, std::string(0x10000, 't'), "", 0, false, 0).ok());
  EXPECT_EQ(untouched, "kept");
  EXPECT_FALSE(EncodeSubscribe(1, {{std::string(0x10000, 'f'), 0}}).ok());
}

}  // namespace
}  // namespace shared::mqtt_codec
