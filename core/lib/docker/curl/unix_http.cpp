/*
 * Turns one request into one libcurl transfer over a unix socket and hands back the status and the
 * body. The options are set first, then Perform runs the transfer while the capped body collects
 * the answer. libcurl keeps plain pointers to the header list and the file, so these locals must
 * live until Perform has returned.
 */
#include "core/lib/docker/curl/unix_http.h"

#include <cstdio>
#include <memory>

#include "core/lib/http/curl_easy.h"

namespace core::docker::curl {
namespace {

// A return of 0 at the end of the file tells libcurl that the body is complete.
size_t readFile(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

Result<HttpResponse> Send(const std::string& socketPath, const HttpRequest& request) {
  const http::curl::Easy easy = http::curl::NewEasy();
  if (!easy) return Error{"could not set up libcurl"};
  CURL* c = easy.get();

  // The engine reads only path and query; the host is a placeholder.
  const std::string url = "http://docker" + request.target;
  const http::curl::Headers headers = http::curl::HeaderList(request.headers);

  http::curl::CappedBody body(kMaxResponseBytes);
  File file(nullptr, std::fclose);
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  http::curl::CollectBody(c, body);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.bodyFile) {
      std::error_code ec;
      // The size is needed up front for the Content-Length header. Its error is checked together
      // with the open, so either failure ends the call before anything is sent.
      const auto size = std::filesystem::file_size(*request.bodyFile, ec);
      file.reset(std::fopen(request.bodyFile->c_str(), "rb"));
      if (ec || !file) return Error{"could not read " + request.bodyFile->string()};
      curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
      curl_easy_setopt(c, CURLOPT_READDATA, file.get());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      // libcurl does not copy this buffer; `request` outlives the transfer. The explicit size lets
      // a body hold zero bytes, where libcurl would otherwise stop at the first one.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (Status done = http::curl::Perform(c, body); !done) return Error{done.message()};
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.body);
  return response;
}

}  // namespace core::docker::curl
