#pragma once
// Waiting for what a server thread or another test thread does: the
// condition is polled until it holds or the limit has passed.

#include <chrono>
#include <thread>

namespace opcua::testing {

// True as soon as `holds()` is; false once `limit` has passed.
template <class F>
bool eventually(F holds, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace opcua::testing
