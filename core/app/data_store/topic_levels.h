#pragma once
// The levels of a topic (internal to the live store). Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace core::data_store {

// "a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> TopicLevels(std::string_view topic);

}  // namespace core::data_store
