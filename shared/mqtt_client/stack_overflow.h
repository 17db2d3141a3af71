#pragma once
// Reports a fiber's stack overflow before the process ends. A fault in the
// guard below the stack of the fiber running on the faulting thread is
// written to standard output as one CRITICAL line in the process logger's
// shape, naming the fiber's label (a request's topic); then the signal ends
// the process as it would have. Other faults go to the handler that was
// there before. The handler runs on an alternate signal stack, as the
// overflowed one has no room left, and calls only async-signal-safe
// functions.
//
// Threads: WatchStackOverflows gives the calling thread its alternate stack
// (unmapped when the thread ends) and installs the handler once per process;
// any thread, any number of times. Fiber::Resume calls it.

namespace core::mqtt_client {

void WatchStackOverflows();

}  // namespace core::mqtt_client
