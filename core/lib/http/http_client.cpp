#include "core/lib/http/http_client.h"

#include "core/lib/http/curl_easy.h"

namespace core::http {
namespace {

// Keeps the status line of the last answer (after any "100 Continue").
size_t collectStatusLine(char* data, size_t size, size_t count, void* user) {
  auto* statusLine = static_cast<std::string*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const auto blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    *statusLine = std::string(rest);
  }
  return n;
}

}  // namespace

Result<Response> Send(const Request& request) {
  const curl::Easy easy = curl::NewEasy();
  if (!easy) return Error{"could not set up libcurl"};
  CURL* c = easy.get();
  const curl::Headers headers = curl::HeaderList(request.headers);

  curl::CappedBody body(kMaxResponseBytes);
  std::string statusLine;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl::CollectBody(c, body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &statusLine);
  if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (Status done = curl::Perform(c, body); !done) return Error{done.message()};
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.statusLine = std::move(statusLine);
  response.body = std::move(body.body);
  return response;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

}  // namespace core::http
