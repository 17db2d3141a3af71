#include "core/lib/docker/curl/unix_http.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace core::docker::curl {
namespace {

struct Received {
  std::string body;
  bool tooBig = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t n = size * count;
  if (r->body.size() + n > kMaxResponseBytes) {
    r->tooBig = true;
    return 0;  // ends the transfer
  }
  r->body.append(data, n);
  return n;
}

size_t readFile(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

Result<HttpResponse> Send(const std::string& socketPath, const HttpRequest& request) {
  globalInit();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error{"could not set up libcurl"};
  CURL* c = easy.get();

  // The engine reads only path and query; the host is a placeholder.
  const std::string url = "http://docker" + request.target;
  Headers headers(nullptr, curl_slist_free_all);
  // No "100-continue" round trip before an upload.
  for (const std::string& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Received received;
  File file(nullptr, std::fclose);
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.bodyFile) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*request.bodyFile, ec);
      file.reset(std::fopen(request.bodyFile->c_str(), "rb"));
      if (ec || !file) return Error{"could not read " + request.bodyFile->string()};
      curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
      curl_easy_setopt(c, CURLOPT_READDATA, file.get());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  if (received.tooBig) return Error{"the answer is larger than " + std::to_string(kMaxResponseBytes) + " bytes"};
  if (code != CURLE_OK) return Error{curl_easy_strerror(code)};
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(received.body);
  return response;
}

}  // namespace core::docker::curl
