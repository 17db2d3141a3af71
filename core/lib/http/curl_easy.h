#pragma once
// What every libcurl request in core sets up the same way: the global
// set-up, owned handles, the header list and an answer body with a size
// cap. For the clients in core/lib (HTTP over TCP, the Docker engine's
// unix socket); not for callers above them.
//
// Stateless; any thread. A handle and what is bound to it belong to the
// one request that made them.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shared/result/result.h"

namespace core::http::curl {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A new handle after the global set-up (run once, on first use); empty
// when libcurl cannot make one.
Easy NewEasy();

// `headers` ("Name: value") and "Expect:", so that a body goes without a
// "100-continue" round trip.
Headers HeaderList(const std::vector<std::string>& headers);

// The answer's body, refused beyond `cap` bytes.
struct CappedBody {
  explicit CappedBody(std::size_t cap) : cap(cap) {}
  std::size_t cap;
  std::string body;
  bool tooBig = false;
};

// Binds `into` as the handle's write target; it must outlive the transfer.
void CollectBody(CURL* easy, CappedBody& into);

// Runs the transfer; an error when it failed or the body passed its cap.
Status Perform(CURL* easy, const CappedBody& body);

}  // namespace core::http::curl
