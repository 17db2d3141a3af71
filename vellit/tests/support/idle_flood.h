#pragma once
// Idle sockets that hold a server's connection slots: from each of several
// loopback addresses, a number of TCP connections that send nothing (or
// only `greeting`, once connected), each opened again in the next round
// (every 50 ms) once the server closes it. Test code only.
//
// Threads: one of its own, which owns every socket; the destructor stops and
// joins it and closes them.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace vellit::test {

class idleFlood_t {
 public:
  idleFlood_t(int port, std::vector<std::string> addresses, std::size_t socketsPerAddress,
              std::string greeting = "");
  ~idleFlood_t();
  idleFlood_t(const idleFlood_t&) = delete;
  idleFlood_t& operator=(const idleFlood_t&) = delete;

  // Connections opened so far, the first ones included.
  std::size_t Opened() const { return opened_; }

 private:
  struct socket_t {
    std::string from;
    int fd = -1;
  };
  void run();
  void open(socket_t& s);

  const int port_;
  const std::string greeting_;
  std::vector<socket_t> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread task_;
};

}  // namespace vellit::test
