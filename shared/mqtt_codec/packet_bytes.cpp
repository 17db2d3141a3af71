/*
 * Reads and writes the fields that MQTT packets are made of, integers high byte first. The reader
 * keeps one position that each call moves on, so fields must be asked for in wire order.
 */
#include "shared/mqtt_codec/packet_bytes.h"

namespace shared::mqtt_codec {

core::Result<std::uint8_t> bodyReader_t::Byte() {
  if (pos_ >= body_.size()) return core::Error{"packet too short"};
  return static_cast<std::uint8_t>(body_[pos_++]);
}

core::Result<std::uint16_t> bodyReader_t::Uint16() {
  // pos_ never passes the end, so this unsigned subtraction cannot wrap.
  if (body_.size() - pos_ < 2) return core::Error{"packet too short"};
  const auto hi = static_cast<std::uint8_t>(body_[pos_]);
  const auto lo = static_cast<std::uint8_t>(body_[pos_ + 1]);
  pos_ += 2;
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

core::Result<std::string> bodyReader_t::String() {
  auto len = Uint16();
  if (!len) return core::Error{len.message()};
  if (body_.size() - pos_ < *len) return core::Error{"string longer than its packet"};
  std::string s(body_.substr(pos_, *len));
  pos_ += *len;
  return s;
}

std::string bodyReader_t::Rest() {
  std::string s(body_.substr(pos_));
  pos_ = body_.size();
  return s;
}

void AppendUint16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

std::string FixedHeader(std::uint8_t type, std::uint8_t flags, std::size_t remaining) {
  std::string out(1, static_cast<char>(type << 4 | flags));
  // Seven bits a digit, lowest first, 0x80 marking that another follows: 200 becomes 0xc8 0x01.
  // The body of the loop runs before the test so that 0 still writes its one byte.
  do {
    std::uint8_t digit = remaining % 128;
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (remaining > 0);
  return out;
}

std::string EncodeIdOnly(std::uint8_t type, std::uint8_t flags, std::uint16_t packetId) {
  std::string out = FixedHeader(type, flags, 2);
  AppendUint16(out, packetId);
  return out;
}

}  // namespace shared::mqtt_codec
