/*
 * Compares relay timestamps topic by topic while walking `next` alone, so a topic found only in
 * `previous` never appears in the result.
 */
#include "core/app/jobs/topic_choice.h"

namespace core::jobs {

broadcasts::TopicMap updatableTopics(const broadcasts::TopicMap* previous, const broadcasts::TopicMap& next,
                                     bool all) {
  if (!previous || all) return next;
  broadcasts::TopicMap out;
  for (const auto& [topic, relay] : next) {
    auto old = previous->find(topic);
    if (old == previous->end() || old->second.timestamp != relay.timestamp) out.emplace(topic, relay);
  }
  return out;
}

}  // namespace core::jobs
