#pragma once
// Reads whole control packets off a connected socket, each under a fresh
// limit of codec::kMaxPacketSize bytes, waiting at most until a deadline.
//
// Threads: one reader per socket, used by the connection's task only. A
// shutdown of the socket from another thread ends a pending read.

#include <chrono>
#include <optional>

#include "shared/mqtt_codec/packet.h"

namespace vellit::mqttProxy {

namespace codec = shared::mqtt_codec;

class packetReader_t {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // nullopt: none

  explicit packetReader_t(int fd) : fd_(fd) {}
  core::Result<codec::Packet_t> Read(Deadline deadline);
  // The fixed-header flags of the protocol the CONNECT named; 3.1.1's until set.
  void UseFlagRules(codec::FlagRules rules) { rules_ = rules; }
  // Bytes the last packet still had left of its limit.
  std::size_t LimitLeft() const { return codec::kMaxPacketSize - consumed_; }

 private:
  core::Status readExactly(char* into, std::size_t n, Deadline deadline);

  int fd_;
  codec::FlagRules rules_ = codec::FlagRules::Mqtt311;
  std::size_t consumed_ = 0;
};

}  // namespace vellit::mqttProxy
