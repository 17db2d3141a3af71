#pragma once
// The broker's answer to a request to core that it refused, in the API's
// reply envelope ({"status": ..., "body": {"errors": ...}}) with core's own
// words, on the reply topic core would have used:
// <client id>/<request id>/res/core/... for <client id>/<request id>/req/core/...
//
// Plain functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kyv::broker {

// The reply topic of a request to core (IsRequestToCore).
std::string ReplyTopic(std::string_view requestTopic);

// "busy": the client id went beyond its pace.
std::string BusyReply();
// "bad_request": the payload of `bytes` is larger than the `limit` the
// broker takes on for core.
std::string TooLargeReply(std::size_t bytes, std::size_t limit);

}  // namespace kyv::broker
