#pragma once
// The process's stop: begun once, by the start-up as shutdown begins, and
// never taken back. Long work watches it so that it does not hold the exit
// up: device switching gives up its remaining tries, and a wait for a
// gateway's answer ends at once.
//
// Process-wide. Any thread may ask or watch. BeginProcessStop runs the
// callbacks registered on the token (std::stop_callback) on its caller's
// thread before it returns; such a callback must only wake its waiter.

#include <stop_token>

namespace core::helpers {

void BeginProcessStop();
bool ProcessStopping();
std::stop_token ProcessStopToken();

}  // namespace core::helpers
