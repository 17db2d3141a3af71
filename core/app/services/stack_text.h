#pragma once
// The calling thread's stack as text, one frame a line, for the log of a
// failure caught inside a request. Any thread.

#include <string>

namespace core::services {

std::string StackText();

}  // namespace core::services
