/*
 * Splits a slash-separated topic into its levels, or picks out one of them by walking from slash
 * to slash.
 */
#include "core/app/data_store/topic_levels.h"

namespace core::data_store {

std::vector<std::string> TopicLevels(std::string_view topic) {
  std::vector<std::string> out;
  for (;;) {
    auto slash = topic.find('/');
    // Empty levels count: "a//b" gives "a", "" and "b", and an empty topic gives one empty level.
    out.emplace_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    topic.remove_prefix(slash + 1);
  }
}

std::string_view TopicLevel(std::string_view topic, std::size_t index) {
  for (; index > 0; --index) {
    auto slash = topic.find('/');
    if (slash == std::string_view::npos) return {};
    topic.remove_prefix(slash + 1);
  }
  return topic.substr(0, topic.find('/'));
}

}  // namespace core::data_store
