/*
 * Opens one blocking TCP socket bound to a chosen source address, then sends and reads raw bytes
 * on it. Read and WaitClosed both poll before each recv, with the time left to one fixed deadline,
 * so a slow trickle of data cannot stretch the limit.
 */
#include "vellit/tests/support/raw_mqtt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellit::test {

rawClient_t::rawClient_t(int port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in source{};
  // The source port stays 0, so the system picks a free one.
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // With -1, Send returns false, Read an empty string and WaitClosed true, so a failed connect
    // also looks like a closed connection.
    fd_ = -1;
  }
}

rawClient_t::~rawClient_t() {
  if (fd_ >= 0) ::close(fd_);
}

bool rawClient_t::Send(const std::string& bytes) {
  // A partial send counts as failure, and MSG_NOSIGNAL turns a closed peer into false instead of a
  // SIGPIPE.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string rawClient_t::Read(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    // Never takes more than is still wanted, leaving the rest for the next Read: for n = 10000,
    // after 8192 bytes at most 1808 are asked for.
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

bool rawClient_t::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // Bytes received before the close are dropped, so Read those that matter first.
    if (r <= 0) return true;
  }
  return true;
}

}  // namespace vellit::test
