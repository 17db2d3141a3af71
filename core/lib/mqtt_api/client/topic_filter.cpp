/*
 * Compares a filter with a topic level by level, without allocating. TopicMatches moves one offset
 * through each text, and level() cuts out the current level and sets the next offset, npos after
 * the last.
 */
#include "core/lib/mqtt_api/client/topic_filter.h"

namespace core::mqtt_client {
namespace {

// The level that starts at `pos` and whether another one follows it.
std::string_view level(std::string_view s, std::size_t pos, std::size_t& next) {
  auto end = s.find('/', pos);
  if (end == std::string_view::npos) {
    next = std::string_view::npos;
    return s.substr(pos);
  }
  // After a trailing "/" this equals the text's size, which substr accepts, so "a/b/" has a third,
  // empty level.
  next = end + 1;
  return s.substr(pos, end - pos);
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::size_t f = 0;
  std::size_t t = 0;
  while (f != std::string_view::npos) {
    std::size_t fNext = 0;
    auto fLevel = level(filter, f, fNext);
    // "a/#" also matches "a" itself.
    if (fLevel == "#") return true;
    if (t == std::string_view::npos) return false;
    std::size_t tNext = 0;
    auto tLevel = level(topic, t, tNext);
    if (fLevel != "+" && fLevel != tLevel) return false;
    f = fNext;
    t = tNext;
  }
  // Topic levels left over mean no match: "a/+" against "a/b/c" ends with t at 4.
  return t == std::string_view::npos;
}

}  // namespace core::mqtt_client
