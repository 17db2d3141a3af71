/*
 * A transfer is built in steps: make a handle, bind a CappedBody to it with CollectBody, then run
 * Perform with that same body, whose tooBig flag tells a passed cap from other failures.
 */
#include "core/lib/http/curl_easy.h"

#include <mutex>

namespace core::http::curl {
namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* into = static_cast<CappedBody*>(user);
  const size_t n = size * count;
  if (into->body.size() + n > into->cap) {
    into->tooBig = true;
    return 0;  // ends the transfer
  }
  into->body.append(data, n);
  return n;
}

}  // namespace

Easy NewEasy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init(), curl_easy_cleanup);
}

Headers HeaderList(const std::vector<std::string>& headers) {
  Headers list(nullptr, curl_slist_free_all);
  // The append returns the list's head, usually the pointer already held; without release, reset
  // would free the list it is given.
  for (const std::string& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  list.reset(curl_slist_append(list.release(), "Expect:"));
  return list;
}

void CollectBody(CURL* easy, CappedBody& into) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &into);
}

Status Perform(CURL* easy, const CappedBody& body) {
  const CURLcode code = curl_easy_perform(easy);
  // Checked first, since stopping in collect makes libcurl report only a write error.
  if (body.tooBig) return Error{"the answer is larger than " + std::to_string(body.cap) + " bytes"};
  if (code != CURLE_OK) return Error{curl_easy_strerror(code)};
  return {};
}

}  // namespace core::http::curl
