#pragma once
// Waiting for what another thread or process does after the moment a test
// can see (a reply sent, a packet published): the condition is polled until
// it holds or the limit has passed.
//
// Test code only; stateless, any thread.

#include <chrono>
#include <functional>

namespace core::test {

// True as soon as `holds` returns true; false once `limit` has passed.
bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace core::test
