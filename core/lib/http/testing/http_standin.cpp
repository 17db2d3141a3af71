/*
 * Start opens the socket and the stop pipe, learns the port and only then starts the thread, so
 * host and port are settled before a caller gets the object and need no lock. The thread serves
 * connections until the destructor writes to the pipe; mu_ guards the recorded requests.
 */
#include "core/lib/http/testing/http_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::http::test {

Result<std::unique_ptr<HttpStandIn>> HttpStandIn::Start(Handler handler, const std::string& host, int port) {
  std::unique_ptr<HttpStandIn> s(new HttpStandIn(std::move(handler)));
  s->host_ = host;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return Error{"not an IPv4 address: " + host};
  socklen_t length = sizeof address;
  s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  if (s->listener_ >= 0) ::setsockopt(s->listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (s->listener_ < 0 || ::bind(s->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s->listener_, 16) != 0 ||
      ::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(s->stopPipe_) != 0) {
    // The destructor closes whatever was opened so far, as unopened descriptors are still -1.
    return Error{"could not listen on " + host + ": " + std::strerror(errno)};
  }
  // For port 0, getsockname has filled in the port the system chose.
  s->port_ = ntohs(address.sin_port);
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

HttpStandIn::~HttpStandIn() {
  // The thread uses these descriptors, so they are closed after the join, which waits for an
  // exchange under way.
  if (thread_.joinable()) {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HttpStandIn::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<StandInRequest> HttpStandIn::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStandIn::serve() {
  ServeConnections(listener_, stopPipe_[0], [this](int connection) { handle(connection); });
}

void HttpStandIn::handle(int fd) {
  const std::optional<StandInRequest> request = ReadRequest(fd);
  if (!request) return;
  {
    // Recorded before the answer goes out, so a client that has its answer finds its request in
    // Requests(). The lock ends before handler_ runs, so the handler may call Requests() as well.
    std::lock_guard lock(mu_);
    requests_.push_back(*request);
  }
  WriteReply(fd, handler_(*request));
}

}  // namespace core::http::test
