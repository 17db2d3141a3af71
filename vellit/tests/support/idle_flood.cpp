/*
 * Holds a fixed number of TCP connections open to a loopback port from chosen source addresses.
 * The constructor opens them all before it starts the thread, which then reopens those the peer
 * has closed until the destructor stops it.
 */
#include "vellit/tests/support/idle_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vellit::test {
namespace {
constexpr int kRoundMs = 50;
}

idleFlood_t::idleFlood_t(int port, std::vector<std::string> addresses, std::size_t socketsPerAddress,
                         std::string greeting)
    : port_(port), greeting_(std::move(greeting)) {
  for (const std::string& from : addresses) {
    // 3 addresses with 10 sockets each make 30 entries.
    for (std::size_t i = 0; i < socketsPerAddress; ++i) sockets_.push_back({from});
  }
  for (socket_t& s : sockets_) open(s);
  task_ = std::thread([this] { run(); });
}

idleFlood_t::~idleFlood_t() {
  stop_ = true;
  // Joined before closing, as the thread still uses the descriptors.
  task_.join();
  for (socket_t& s : sockets_) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

void idleFlood_t::open(socket_t& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, s.from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The source port is left at 0, so the system picks a free one.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s.fd);
    s.fd = -1;
    return;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
  if (!greeting_.empty()) ::send(s.fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
  ++opened_;
}

void idleFlood_t::run() {
  std::vector<pollfd> polled;
  while (!stop_) {
    polled.clear();
    for (const socket_t& s : sockets_) polled.push_back({s.fd, POLLIN, 0});
    // A closed socket reads as ready; one that failed to open (-1) is retried.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
    ::poll(polled.data(), polled.size(), 0);
    for (std::size_t i = 0; i < sockets_.size() && !stop_; ++i) {
      socket_t& s = sockets_[i];
      // poll skips negative descriptors and reports no events for them, so -1 is tested apart to
      // reach the retry.
      if (s.fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char drain[256];
      if (s.fd >= 0 && ::recv(s.fd, drain, sizeof drain, MSG_DONTWAIT) > 0) continue;  // not closed: keep it
      open(s);
    }
  }
}

}  // namespace vellit::test
