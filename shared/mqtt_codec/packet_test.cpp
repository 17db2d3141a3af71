/*
 * Checks the codec from both ends: raw bytes go through header and body decoding, and encoder
 * output is compared with literal bytes. Header flags are tested over all 256 first bytes, so a
 * change to the flag table shows up whichever type it touches. CONNECT is tested in two steps,
 * since a packet may decode well and still be refused by ValidateConnect with a return code. The
 * tests share no state and may run in any order.
 */
#include "shared/mqtt_codec/packet.h"

#include <set>

#include <gtest/gtest.h>

#include "shared/mqtt_codec/testing/raw_packets.h"

namespace shared::mqtt_codec {
namespace {

using test::connectSpec_t;

// Runs both decoding stages, so an error may come from either. An unfinished header is turned into
// an error too, since no packet can be had from it. All bytes after the header are passed as the
// body, without comparing them with remainingLength; that lets a case hand over surplus bytes.
core::Result<Packet_t> decode(const std::string& bytes) {
  auto h = DecodeFixedHeader(bytes, kMaxPacketSize);
  if (!h) return core::Error{h.message()};
  if (!h.value()) return core::Error{"incomplete"};
  return DecodePacket(**h, std::string_view(bytes).substr((*h)->size));
}

TEST(MqttCodec, FixedHeader) {
  EXPECT_FALSE(DecodeFixedHeader("", 4096).value().has_value());
  EXPECT_FALSE(DecodeFixedHeader("\x30\x80", 4096).value().has_value());  // more length bytes follow
  auto h = DecodeFixedHeader(std::string("\x30\xff\x7f", 3), 1 << 20);
  ASSERT_TRUE(h.ok());
  // Low digit first: 127 + 127 * 128 = 16383, the most two length bytes can hold.
  EXPECT_EQ((*h)->remainingLength, 16383u);
  EXPECT_EQ((*h)->size, 3u);
  // Four length bytes are the most allowed, and here the fourth still announces another. The limit
  // of 1 << 30 is above anything four digits can express, so the size limit cannot be what refuses
  // it.
  EXPECT_FALSE(DecodeFixedHeader(std::string("\x30\xff\xff\xff\xff\x01", 6), 1 << 30).ok());
  // 4096 in all: 3 header bytes and 4093 body bytes.
  EXPECT_TRUE(DecodeFixedHeader(test::Packet(0x30, std::string(4093, 'x')).substr(0, 3), 4096).ok());
  // One byte over: 3 + 4094 = 4097. Only the header is passed, so the limit has to be applied to
  // the announced length, not to the bytes at hand.
  EXPECT_FALSE(DecodeFixedHeader(test::Packet(0x30, std::string(4094, 'x')).substr(0, 3), 4096).ok());
  // Refused from the header alone, whatever the body would be.
  EXPECT_FALSE(DecodeFixedHeader(std::string("\x30\xff\xff\xff\x7f", 5), 4096).ok());
}

TEST(MqttCodec, FixedHeaderFlagsAreThoseOfTheType) {
  // The first bytes a packet may begin with: each type with its own flags,
  // PUBLISH with any (QoS 3 is its decoder's to refuse). Both sides decode
  // their headers here, so this holds for what a broker sends too.
  std::set<int> wellFormed = {0x10, 0x20, 0x40, 0x50, 0x62, 0x70, 0x82, 0x90, 0xa2, 0xb0, 0xc0, 0xd0, 0xe0};
  for (int first = 0x30; first <= 0x3f; ++first) wellFormed.insert(first);
  for (int first = 0; first <= 0xff; ++first) {
    // The zero byte is a complete remaining length, so the header is never short of bytes and the
    // first byte alone decides the result.
    const auto h = DecodeFixedHeader(std::string{static_cast<char>(first), '\0'}, kMaxPacketSize);
    EXPECT_EQ(h.ok(), wellFormed.count(first) == 1) << "first byte 0x" << std::hex << first;
  }
  // Refused from the first byte, before the remaining length is known.
  EXPECT_FALSE(DecodeFixedHeader("\xc1", kMaxPacketSize).ok());
}

TEST(MqttCodec, Mqtt31AlsoTakesDupOnResentQos1Packets) {
  // 3.1 sends PUBREL, SUBSCRIBE and UNSUBSCRIBE as QoS 1 messages, again with
  // DUP when unacknowledged; every other first byte is judged as in 3.1.1.
  const std::set<int> resent = {0x6a, 0x8a, 0xaa};
  // Each is the type's usual first byte with DUP (0x08) added: 0x62 becomes 0x6a, 0x82 becomes
  // 0x8a, 0xa2 becomes 0xaa.
  for (int first = 0; first <= 0xff; ++first) {
    const std::string bytes{static_cast<char>(first), '\0'};
    const bool in311 = DecodeFixedHeader(bytes, kMaxPacketSize).ok();
    EXPECT_EQ(DecodeFixedHeader(bytes, kMaxPacketSize, FlagRules::Mqtt31).ok(), in311 || resent.count(first) == 1)
        << "first byte 0x" << std::hex << first;
    // The comparison above would also hold if 3.1.1 took these three bytes, so their refusal there
    // is checked separately.
    if (resent.count(first) == 1) {
      EXPECT_FALSE(in311) << "3.1.1 keeps its table: 0x" << std::hex << first;
    }
  }
  // The protocol name in the decoded CONNECT selects the rules; the default spec, named MQTT,
  // gives the 3.1.1 ones.
  EXPECT_EQ(FlagRulesOf(std::get<ConnectPacket_t>(*decode(test::ConnectPacket({.protocolName = "MQIsdp", .level = 3})))),
            FlagRules::Mqtt31);
  EXPECT_EQ(FlagRulesOf(std::get<ConnectPacket_t>(*decode(test::ConnectPacket({})))), FlagRules::Mqtt311);
}

TEST(MqttCodec, ConnectReturnCodes) {
  struct Case {
    std::string name;
    connectSpec_t spec;
    std::uint8_t code;
  };
  // Fields left out keep the spec's defaults: MQTT, level 4, clean session, id c1. Flags 0x42 are
  // password plus clean session, and 0x43 adds the reserved bit 0; that case has two faults and
  // pins which one is answered. A known name at the wrong level gives 1, an unknown name 255.
  const std::vector<Case> cases = {
      {"accepted", {}, 0},
      {"password without user name", {.flags = 0x42, .password = "p"}, 4},
      {"password without user name beats reserved bit", {.flags = 0x43, .password = "p"}, 4},
      {"reserved flag", {.flags = 0x03}, 255},
      {"MQIsdp at level 4", {.protocolName = "MQIsdp", .level = 4}, 1},
      {"MQTT at level 3", {.level = 3}, 1},
      {"MQIsdp at level 3", {.protocolName = "MQIsdp", .level = 3}, 0},
      {"unknown protocol", {.protocolName = "MQTX"}, 255},
      {"empty id, session kept", {.flags = 0x00, .clientId = ""}, 2},
      {"empty id, clean session", {.clientId = ""}, 0},
      {"user and password", {.flags = 0xc2, .username = "u", .password = "p"}, 0},
  };
  for (const Case& c : cases) {
    auto p = decode(test::ConnectPacket(c.spec));
    // Even a CONNECT that is to be refused must decode, because the return code is worked out from
    // its fields.
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.message();
    EXPECT_EQ(ValidateConnect(std::get<ConnectPacket_t>(*p)), c.code) << c.name;
  }
}

TEST(MqttCodec, ConnectFields) {
  // 0xc2 is user name (0x80), password (0x40) and clean session (0x02), so both strings are
  // expected after the client id.
  auto p = decode(test::ConnectPacket({.flags = 0xc2, .keepAlive = 30, .clientId = "abc", .username = "u", .password = "pw"}));
  ASSERT_TRUE(p.ok());
  const auto& c = std::get<ConnectPacket_t>(*p);
  EXPECT_EQ(c.clientId, "abc");
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.keepAliveSeconds, 30);
  // With a will.
  auto w = decode(test::Packet(0x10, test::Str("MQTT") + "\x04\x06" + test::Uint16(0) + test::Str("id") + test::Str("wt") +
                                         test::Str("wm")));
  ASSERT_TRUE(w.ok()) << w.message();
  // Flags 0x06 are will (0x04) and clean session (0x02). The will topic and message come right
  // after the client id; reading them in another order would put the wrong string here.
  EXPECT_EQ(std::get<ConnectPacket_t>(*w).willTopic, "wt");
}

TEST(MqttCodec, MalformedPacketsAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connect cut in the name", test::Packet(0x10, std::string("\x00\x04MQ", 4))},
      {"connect without client id", test::Packet(0x10, test::Str("MQTT") + "\x04\x02" + test::Uint16(0))},
      {"connect with bytes after it", test::ConnectPacket({}).append("x") },
      {"connect lacking its user name", test::Packet(0x10, test::Str("MQTT") + "\x04\x82" + test::Uint16(0) + test::Str("c"))},
      {"publish QoS 3", test::Packet(0x36, test::Str("t") + test::Uint16(1))},
      {"publish QoS 1 without id", test::Packet(0x32, test::Str("t"))},
      {"publish topic longer than packet", test::Packet(0x30, test::Uint16(10) + "ab")},
      {"subscribe without filter", test::Packet(0x82, test::Uint16(1))},
      {"subscribe without QoS byte", test::Packet(0x82, test::Uint16(1) + test::Str("a"))},
      {"subscribe with flags 0000", test::Packet(0x80, test::Uint16(1) + test::Str("a") + '\0')},
      {"subscribe with flags 0011", test::Packet(0x83, test::Uint16(1) + test::Str("a") + '\0')},
      {"subscribe with flags 1010", test::Packet(0x8a, test::Uint16(1) + test::Str("a") + '\0')},
      {"unsubscribe without filter", test::Packet(0xa2, test::Uint16(1))},
      {"pubrel of three bytes", test::Packet(0x62, "abc")},
      {"pingreq with a body", test::Packet(0xc0, "a")},
      {"reserved type 0", test::Packet(0x00, "")},
      {"reserved type 15", test::Packet(0xf0, "")},
  };
  // Only failure is checked, not the stage it comes from. Wrong SUBSCRIBE flags and reserved types
  // fail on the header, while QoS 3 passes there and fails in DecodePublish. The byte appended to
  // the CONNECT leaves its remaining length as it was, but decode still passes it on as body.
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode(bytes).ok()) << name;
}

TEST(MqttCodec, PacketsFromACoupler) {
  // 0x3d is type 3 with flags 1101: DUP, QoS 2 in the middle two bits, and retain.
  auto pub = decode(test::Packet(0x3d, test::Str("a/b") + test::Uint16(7) + "payload"));
  ASSERT_TRUE(pub.ok());
  const auto& p = std::get<PublishPacket_t>(*pub);
  EXPECT_TRUE(p.dup);
  EXPECT_EQ(p.qos, 2);
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(p.topic, "a/b");
  EXPECT_EQ(p.packetId, 7);
  EXPECT_EQ(p.payload, "payload");

  // The bytes 1 and 0 are the requested QoS of each filter. They must be consumed to find the next
  // filter, but do not appear in the result.
  auto sub = decode(test::Packet(0x82, test::Uint16(9) + test::Str("x/#") + '\1' + test::Str("y") + '\0'));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(std::get<SubscribePacket_t>(*sub).filters, (std::vector<std::string>{"x/#", "y"}));
  auto unsub = decode(test::Packet(0xa2, test::Uint16(3) + test::Str("x")));
  EXPECT_EQ(std::get<UnsubscribePacket_t>(*unsub).packetId, 3);
  // Two different bytes in the identifier would show up a swapped byte order.
  EXPECT_EQ(std::get<PubrelPacket_t>(*decode(test::Packet(0x62, test::Uint16(0x1234)))).packetId, 0x1234);
  EXPECT_TRUE(std::holds_alternative<PingreqPacket_t>(*decode(test::Packet(0xc0, ""))));
  EXPECT_TRUE(std::holds_alternative<DisconnectPacket_t>(*decode(test::Packet(0xe0, ""))));
  // CONNACK has valid flags and a known type, so it decodes, but as a packet not expected from a
  // client.
  EXPECT_EQ(std::get<UnexpectedPacket_t>(*decode(test::Packet(0x20, std::string(2, '\0')))).type, PacketType::CONNACK);
}

TEST(MqttCodec, EncodedPackets) {
  // The explicit lengths matter here: built from the literal alone, a string would end at its
  // first zero byte.
  EXPECT_EQ(EncodeConnack(5), std::string("\x20\x02\x00\x05", 4));
  EXPECT_EQ(EncodeConnack(255), std::string("\x20\x02\x00\xff", 4));
  EXPECT_EQ(EncodePuback(0x0102), std::string("\x40\x02\x01\x02", 4));
  EXPECT_EQ(EncodePubrec(7), std::string("\x50\x02\x00\x07", 4));
  EXPECT_EQ(EncodePubcomp(7), std::string("\x70\x02\x00\x07", 4));
  // The remaining length is 4: two identifier bytes and one return code for each of the two
  // filters.
  EXPECT_EQ(EncodeSuback(9, 2), std::string("\x90\x04\x00\x09\x00\x00", 6));
  EXPECT_EQ(EncodeUnsuback(9), std::string("\xb0\x02\x00\x09", 4));
  EXPECT_EQ(EncodePingresp(), std::string("\xd0\x00", 2));
  // Remaining length 7 is 2 length bytes, 3 of topic and 2 of payload. The literal is split
  // because the a would otherwise be read as another hex digit of \x03.
  EXPECT_EQ(*EncodePublish("a/b", "12"), std::string("\x30\x07\x00\x03" "a/b12", 9));
  // 2 + 1 + 200 = 203, which is 75 + 1 * 128, so the length bytes are 0xcb (75 with 0x80) and
  // 0x01.
  EXPECT_EQ(EncodePublish("t", std::string(200, 'x'))->substr(0, 3), std::string("\x30\xcb\x01", 3));
  // A topic's length has to fit in 16 bits, at most 65535.
  EXPECT_FALSE(EncodePublish(std::string(70000, 't'), "").ok());
}

}  // namespace
}  // namespace shared::mqtt_codec
