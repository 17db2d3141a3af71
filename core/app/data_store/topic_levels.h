#pragma once
// The levels of a topic (internal to the live store). Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::data_store {

// "a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> TopicLevels(std::string_view topic);
// Level `index` of the topic, without copying; empty when it has fewer.
std::string_view TopicLevel(std::string_view topic, std::size_t index);

}  // namespace core::data_store
