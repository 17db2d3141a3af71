/*
 * ServeConnections accepts a connection, lets its handler work on the descriptor and then closes
 * it; ReadRequest and WriteReply are the two halves such a handler can use. ReadRequest collects
 * bytes up to the blank line after the headers, then up to the announced body length. A request
 * that cannot be read gives an empty result, and a failed write ends the answer without telling
 * the caller.
 */
#include "core/lib/http/testing/http_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

namespace core::http::test {
namespace {

constexpr std::size_t kMaxRequestBytes = 64 << 20;
constexpr int kReadTimeoutMs = 10000;

// Statuses not listed share the default text, so 403 would go out as "403 Server Error".
const char* reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    default: return "Server Error";
  }
}

// False ends the request: time-out, failed poll or read, closed peer, or more bytes gathered than
// the cap. The time limit applies to each call, so a slow sender can take longer in total.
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
  // write may take only part of the data, so the next round goes on from where it stopped.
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
    // Two hex digits must follow: "%41" gives "A", while "%4" and "%zz" stay as they are.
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
    // A pair without "=" is matched by its whole text and gives an empty value, just as an absent
    // name does.
    if (percentDecode(pair.substr(0, eq)) == name) return eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
  }
  return "";
}

std::optional<StandInRequest> ReadRequest(int fd) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, data)) return std::nullopt;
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
    if (name == "content-length") {
      // A length that is not a number ends the exchange instead of throwing on the serving thread.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    }
    // A repeated header keeps its last value.
    request.headers[name] = value;
  }
  // The reads for the headers may already have brought in the start of the body; it stays in data
  // and counts towards length.
  data.erase(0, headerEnd + 4);
  while (data.size() < length) {
    if (!readMore(fd, data)) return std::nullopt;
  }
  // Bytes beyond length are dropped; without a Content-Length the body is empty.
  request.body = data.substr(0, length);
  return request;
}

void WriteReply(int fd, const StandInReply& reply) {
  const bool hasBody = reply.status != 204 && reply.status != 304;
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (hasBody) {
    response += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  if (hasBody) response += reply.body;
  writeAll(fd, response);
}

void ServeConnections(int listener, int stopFd, const std::function<void(int connection)>& handle) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is looked at before accepting, so a waiting connection is left alone
    // once a stop is asked for. A handler already running finishes first.
    if (fds[1].revents) return;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // The handler must leave the descriptor open: a second close could hit an unrelated descriptor
    // that got the same number.
    handle(connection);
    ::close(connection);
  }
}

}  // namespace core::http::test
