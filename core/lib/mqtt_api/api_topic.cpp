/*
 * Converts between topic text and ApiTopic, with TopicLevels as the shared splitter. Parse reads
 * the fixed fields from both ends of the level list and leaves what lies between them as the
 * resource, which can therefore have varying length.
 */
#include "core/lib/mqtt_api/api_topic.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace core::mqtt_api {
std::vector<std::string> TopicLevels(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find('/', start);
    // For the last level `end` is npos and the length is far too large, which substr clamps to the
    // rest. Empty text still gives one empty level, so Parse may call back() unchecked.
    out.emplace_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string ApiTopic::String() const {
  auto text = fmt::format("{}/{}/{}/{}/{}/{}", ClientId, RequestId, Request ? "req" : "res", Service,
                          fmt::join(Resource, "/"), Action);
  if (Progress) text += "/progress";
  return text;
}

ApiTopic ApiTopic::ToResponse(bool progress) const {
  ApiTopic t = *this;
  t.Request = false;
  t.Progress = progress;
  return t;
}

Result<ApiTopic> Parse(std::string_view topic) {
  auto parts = TopicLevels(topic);
  ApiTopic t;
  t.Progress = parts.back() == "progress";
  const std::size_t needed = t.Progress ? 6 : 5;
  if (parts.size() < needed) {
    return Error{fmt::format("not an API topic: '{}' has {} levels, at least {} needed", topic,
                             parts.size(), needed)};
  }
  // "c/1/req/core/a/b/show/progress" has 8 levels, so the action is at 6 and the resource is
  // levels 4 and 5.
  const std::size_t action = parts.size() - (t.Progress ? 2 : 1);
  t.ClientId = parts[0];
  t.RequestId = parts[1];
  t.Request = parts[2] == "req";
  t.Service = parts[3];
  t.Action = parts[action];
  t.Resource.assign(parts.begin() + 4, parts.begin() + static_cast<std::ptrdiff_t>(action));
  return t;
}

ApiTopic RequestTopic(std::string_view service, std::string_view resource, std::string_view action) {
  ApiTopic t;
  // "+" is MQTT's wildcard for exactly one level, so the filter matches every client and request
  // id.
  t.ClientId = "+";
  t.RequestId = "+";
  t.Request = true;
  t.Service = service;
  t.Resource = TopicLevels(resource);
  t.Action = action;
  return t;
}

}  // namespace core::mqtt_api
