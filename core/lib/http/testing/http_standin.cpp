#include "core/lib/http/testing/http_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace core::http::test {
namespace {

constexpr std::size_t kMaxRequestBytes = 64 << 20;
constexpr int kReadTimeoutMs = 10000;

const char* reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    default: return "Server Error";
  }
}

bool readMore(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return into.size() <= kMaxRequestBytes;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

std::string StandInRequest::Query(const std::string& name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream pairs(target.substr(q + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    const auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name) return eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
  }
  return "";
}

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
    return Error{"could not listen on " + host + ": " + std::strerror(errno)};
  }
  s->port_ = ntohs(address.sin_port);
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

HttpStandIn::~HttpStandIn() {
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
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void HttpStandIn::handle(int fd) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, data)) return;
  }
  StandInRequest request;
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto start = line.find_first_not_of(' ', colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (name == "content-length") length = std::stoul(value);
    request.headers[name] = value;
  }
  data.erase(0, headerEnd + 4);
  while (data.size() < length) {
    if (!readMore(fd, data)) return;
  }
  request.body = data.substr(0, length);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const StandInReply reply = handler_(request);
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n" +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply.body;
  writeAll(fd, response);
}

}  // namespace core::http::test
