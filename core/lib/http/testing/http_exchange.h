#pragma once
// The server side of one HTTP/1.1 exchange on a connected socket, for the
// stand-ins tests start (the loopback HTTP server, the Docker engine's
// socket): read one request (bodies by Content-Length), write one answer
// with "Connection: close", and the accept loop that serves connections
// one at a time.
//
// Test code only. Stateless; any thread. Every read waits 10 s at most
// and a request is capped at 64 MiB.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace core::http::test {

struct StandInRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Path() const { return target.substr(0, target.find('?')); }
  // The decoded value of the first query parameter `name`; empty when absent.
  std::string Query(const std::string& name) const;
};

struct StandInReply {
  long status = 200;
  std::string body;
};

// The request read from `fd`; nothing when the peer stops, time runs out,
// the request is too big or malformed.
std::optional<StandInRequest> ReadRequest(int fd);

// Writes `reply` as a JSON answer (no body for 204 and 304).
void WriteReply(int fd, const StandInReply& reply);

// Accepts connections on `listener` and hands each to `handle`, closing it
// afterwards, until `stopFd` becomes readable or polling fails.
void ServeConnections(int listener, int stopFd, const std::function<void(int connection)>& handle);

}  // namespace core::http::test
