#pragma once
// A plain TCP client for tests that sends raw MQTT bytes (built with
// shared/mqtt_codec/testing/raw_packets.h) and reads what comes back. Test
// code only; one thread per rawClient_t.

#include <chrono>
#include <cstdint>
#include <string>

namespace vellit::test {

class rawClient_t {
 public:
  // Connects to `port` on 127.0.0.1 from the loopback address `from`.
  explicit rawClient_t(int port, const char* from = "127.0.0.1");
  ~rawClient_t();
  rawClient_t(const rawClient_t&) = delete;
  rawClient_t& operator=(const rawClient_t&) = delete;

  bool Send(const std::string& bytes);
  // Exactly `n` bytes, or fewer when the peer closed or `limit` passed.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // True once the server has closed the connection (read gives EOF or reset).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  int fd_;
};

}  // namespace vellit::test
