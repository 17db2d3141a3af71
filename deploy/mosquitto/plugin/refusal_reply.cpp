/*
 * Builds a refused request's reply as plain strings: the topic by changing one letter, the JSON
 * bodies without any escaping, as only numbers are inserted.
 */
#include "refusal_reply.h"

namespace kyv::broker {

std::string ReplyTopic(std::string_view requestTopic) {
  // The third level, "req", becomes "res".
  const auto first = requestTopic.find('/');
  const auto second = requestTopic.find('/', first + 1);
  std::string topic(requestTopic);
  // Needs a topic IsRequestToCore accepts. In "ui-1/7/req/core" second is 6, so index 9, the q,
  // changes.
  topic[second + 3] = 's';
  return topic;
}

std::string BusyReply() { return R"({"status":"busy","body":{"errors":"Too many requests waiting, try again"}})"; }

std::string TooLargeReply(std::size_t bytes, std::size_t limit) {
  return R"({"status":"bad_request","body":{"errors":"Could not parse request: message of )" + std::to_string(bytes) +
         " bytes is larger than the limit of " + std::to_string(limit) + R"( bytes"}})";
}

}  // namespace kyv::broker
