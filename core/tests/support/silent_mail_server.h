#pragma once
// A mail server that takes connections on a loopback port and never says a
// word: a dialogue with it waits for the greeting until its own time-out.
//
// Test code only. Owns one thread that accepts; the connections stay open
// until the server ends. Any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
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
  // Of them, those the client has closed by now (its dialogue gave up).
  int Dropped();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
  std::thread accepter_;
};

}  // namespace core::test
