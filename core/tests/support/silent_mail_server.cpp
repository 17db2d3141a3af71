/*
 * A thread accepts connections and keeps their descriptors in held_ without reading or writing.
 * Dropped later looks at each one to see whether its client has gone.
 */
#include "core/tests/support/silent_mail_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace core::test {

SilentMailServer::SilentMailServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname then reports.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), size), 0);
  EXPECT_EQ(::listen(fd_, 128), 0);
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
  port_ = ntohs(at.sin_port);
  accepter_ = std::thread([this] {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      std::lock_guard lock(mu_);
      held_.push_back(c);
      ++connections_;
    }
  });
}

int SilentMailServer::Dropped() {
  std::lock_guard lock(mu_);
  int dropped = 0;
  for (int c : held_) {
    // The look neither waits nor consumes anything, so a closed connection is counted again on the
    // next call.
    pollfd p{.fd = c, .events = POLLIN, .revents = 0};
    char byte;
    // The client sends nothing before the greeting: readable means closed.
    if (::poll(&p, 1, 0) == 1 && ::recv(c, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++dropped;
  }
  return dropped;
}

SilentMailServer::~SilentMailServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes accept fail, which ends the thread. Joined before the close, so that it
  // never uses a closed descriptor.
  accepter_.join();
  ::close(fd_);
  for (int c : held_) ::close(c);
}

}  // namespace core::test
