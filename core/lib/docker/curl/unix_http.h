#pragma once
// HTTP/1.1 over a unix socket, on libcurl: what the Docker engine's API
// needs. One request per call, no shell and no program run; the body is
// given in memory or streamed from a file.
//
// Stateless; any thread (libcurl's global set-up runs once, on first use).
// A call blocks until the answer is in, the connection fails or the
// time-out passes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/result/result.h"

namespace core::docker::curl {

struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query: "/containers/json"
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  std::optional<std::filesystem::path> bodyFile{};  // streamed instead of `body`
  std::chrono::seconds timeout{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Answers beyond this size are refused.
inline constexpr std::size_t kMaxResponseBytes = 16 << 20;

// The engine's answer, whatever its status; an error when the socket
// cannot be reached, the body file cannot be read, the answer is too big
// or the time-out passed.
Result<HttpResponse> Send(const std::string& socketPath, const HttpRequest& request);

}  // namespace core::docker::curl
