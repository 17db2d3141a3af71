#pragma once
// A mail server that takes connections on a loopback port and never says a
// word: a dialogue with it waits for the greeting until its own time-out.
//
// Test code only. Owns one thread that accepts; the connections stay open
// until the server ends. Connections() from any thread.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace core::test {

class SilentMailServer {
 public:
  SilentMailServer();
  ~SilentMailServer();
  SilentMailServer(const SilentMailServer&) = delete;
  SilentMailServer& operator=(const SilentMailServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections taken so far.
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // the accepter's own
  std::thread accepter_;
};

}  // namespace core::test
