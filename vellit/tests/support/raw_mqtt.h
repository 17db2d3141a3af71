#pragma once
// Raw MQTT bytes for tests: a CONNECT built field by field (so that broken
// ones can be built too) and a plain TCP client that sends bytes and reads
// what comes back. Test code only; one thread per rawClient_t.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellit::test {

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

class rawClient_t {
 public:
  // Connects to `port` on 127.0.0.1 from the loopback address `from`.
  explicit rawClient_t(int port, const char* from = "127.0.0.1");
  ~rawClient_t();
  rawClient_t(const rawClient_t&) = delete;
  rawClient_t& operator=(const rawClient_t&) = delete;

  bool Send(const std::string& bytes);
  // Exactly `n` bytes, or fewer when the peer closed or `limit` passed.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the server has closed the connection (read gives EOF or reset).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_;
};

}  // namespace vellit::test
