/*
 * Turns the byte stream of a socket into whole packets. Read collects the fixed header until it
 * decodes, then fetches exactly the body length it announces and decodes both together. One
 * deadline spans all these steps, and any failure is returned as an error.
 */
#include "vellit/service/mqttProxy/packet_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vellit::mqttProxy {

core::Status packetReader_t::readExactly(char* into, std::size_t n, Deadline deadline) {
  std::size_t got = 0;
  while (got < n) {
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return core::Error{"read time-out"};
      // Rounded up, so poll does not return just before the deadline and spin; without a deadline,
      // -1 waits indefinitely.
      waitMs = static_cast<int>(left.count()) + 1;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::Error{std::strerror(errno)};
    if (ready == 0) continue;  // the deadline check above decides
    const ssize_t r = ::recv(fd_, into + got, n - got, 0);
    // The peer's orderly close and a local shutdown both end here, even in mid-packet.
    if (r == 0) return core::Error{"EOF"};
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Error{std::strerror(errno)};
    }
    got += static_cast<std::size_t>(r);
    consumed_ += static_cast<std::size_t>(r);
  }
  return {};
}

core::Result<codec::Packet_t> packetReader_t::Read(Deadline deadline) {
  consumed_ = 0;
  std::string header;
  std::optional<codec::FixedHeader_t> fixed;
  while (!fixed) {
    // Read one byte at a time because the header's length varies; a larger read could swallow part
    // of the body.
    char c = 0;
    if (auto st = readExactly(&c, 1, deadline); !st) return core::Error{st.message()};
    header += c;
    auto h = codec::DecodeFixedHeader(header, codec::kMaxPacketSize, rules_);
    if (!h) return core::Error{h.message()};
    fixed = *h;
  }
  // Allocated only after the header was decoded against kMaxPacketSize. A length of 0, as in
  // PINGREQ, makes readExactly return at once.
  std::string body(fixed->remainingLength, '\0');
  if (auto st = readExactly(body.data(), body.size(), deadline); !st) return core::Error{st.message()};
  return codec::DecodePacket(*fixed, body);
}

}  // namespace vellit::mqttProxy
