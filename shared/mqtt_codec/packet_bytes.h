#pragma once
// Reading and writing the field encodings shared by the packet kinds.
// Internal to the codec; pure, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace shared::mqtt_codec {

// Reads fields off a packet body, never past its end.
class bodyReader_t {
 public:
  explicit bodyReader_t(std::string_view body) : body_(body) {}

  core::Result<std::uint8_t> Byte();
  core::Result<std::uint16_t> Uint16();
  // A 16-bit length, then that many bytes.
  core::Result<std::string> String();
  std::string Rest();
  bool AtEnd() const { return pos_ == body_.size(); }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

void AppendUint16(std::string& out, std::uint16_t v);
// Fixed header of `type` with `flags`, for a body of `remaining` bytes.
std::string FixedHeader(std::uint8_t type, std::uint8_t flags, std::size_t remaining);
// A fixed header and a packet identifier.
std::string EncodeIdOnly(std::uint8_t type, std::uint8_t flags, std::uint16_t packetId);

}  // namespace shared::mqtt_codec
