/*
 * Send passes a copy of the request to a shared call lane, where sendHere sets up a libcurl
 * handle, runs the transfer and turns the outcome into a Response. An HTTP error status still
 * counts as an answer; errors stand for a failed set-up or transfer, an oversized body or a call
 * the lane gave no value for. PercentEncode is independent of this path.
 */
#include "core/lib/http/http_client.h"

#include <chrono>

#include "core/lib/http/curl_easy.h"
#include "shared/mqtt_client/call_lane.h"

namespace core::http {
namespace {

// Keeps the status line of the last answer (after any "100 Continue").
size_t collectStatusLine(char* data, size_t size, size_t count, void* user) {
  auto* statusLine = static_cast<std::string*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Other header lines pass through here too, but only a status line replaces the text: "HTTP/1.1
  // 400 Bad Request\r\n" is kept as "400 Bad Request".
  if (line.rfind("HTTP/", 0) == 0) {
    const auto blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    *statusLine = std::string(rest);
  }
  // Any other count would make libcurl abort the transfer.
  return n;
}

Result<Response> sendHere(const Request& request) {
  const curl::Easy easy = curl::NewEasy();
  if (!easy) return Error{"could not set up libcurl"};
  CURL* c = easy.get();
  const curl::Headers headers = curl::HeaderList(request.headers);

  curl::CappedBody body(kMaxResponseBytes);
  std::string statusLine;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl::CollectBody(c, body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &statusLine);
  if (request.method != "GET" || !request.body.empty()) {
    // libcurl does not copy this data, so the request must outlive Perform. The option also
    // selects POST, which CUSTOMREQUEST replaces with the wanted method; the explicit size lets
    // the body hold zero bytes.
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

// The requests of request tasks, off their workers: a silent server holds
// these threads, never a request worker.
mqtt_client::CallLane& httpLane() {
  static mqtt_client::CallLane lane(8, 16, 4);
  return lane;
}

// Past libcurl's own time-out (30 s in all), with a margin.
constexpr auto kSendLimit = std::chrono::seconds(45);

}  // namespace

Result<Response> Send(const Request& request) {
  // The lambda owns its copy, so the call does not depend on the caller's Request.
  auto sent = httpLane().Run(kSendLimit, [request] { return sendHere(request); });
  if (sent.value) return std::move(*sent.value);
  if (sent.refusal == mqtt_client::CallRefusal::kBusy) return Error{"too many HTTP requests are under way"};
  return Error{"the server did not answer in time"};
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up still give table indexes 0 to 15: 0xC3 becomes "%C3". "/"
  // is encoded too, so this suits one URL component, not a whole URL.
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
