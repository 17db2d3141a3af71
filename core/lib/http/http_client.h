#pragma once
// HTTP/1.1 over TCP on libcurl: the requests core makes to Grafana and the
// time-series store. One request per call, on a connection of its own;
// every request has a time-out (10 s to connect, 30 s in all) and a cap on
// the size of the answer.
//
// In a task of a suspending pool the request runs on a few threads kept for
// HTTP (see mqtt_client::CallLane) while the task waits; past them it is
// refused at once. Elsewhere it runs on the calling thread.
//
// Any thread (libcurl's global set-up runs once, on first use).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result/result.h"

namespace core::http {

struct Request {
  std::string method = "GET";
  std::string url;  // scheme "http" or "https", host, port, path and query
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
};

struct Response {
  long status = 0;
  std::string statusLine;  // code and reason: "400 Bad Request"
  std::string body;
};

inline constexpr std::size_t kMaxResponseBytes = 16 << 20;

// The server's answer, whatever its status; an error when the server
// cannot be reached, the answer is too big or the time-out passed.
Result<Response> Send(const Request& request);

// RFC 3986 percent-encoding: every byte but the unreserved letters, digits
// and "-._~" becomes "%XX".
std::string PercentEncode(std::string_view text);

}  // namespace core::http
