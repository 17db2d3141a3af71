#pragma once
// Which of a device's topics a broadcast publishes. Stateless; any thread.

#include "core/app/broadcasts/device_state.h"

namespace core::jobs {

// Without a previous broadcast, or when `all`, every topic of `next`;
// otherwise the topics `previous` lacks and those whose relay time changed
// (the signal alone does not count).
broadcasts::TopicMap updatableTopics(const broadcasts::TopicMap* previous, const broadcasts::TopicMap& next,
                                     bool all);

}  // namespace core::jobs
