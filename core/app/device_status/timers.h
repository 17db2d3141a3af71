#pragma once
// One-shot timers for the press-mode engine's status loops and the devices'
// re-activation, and the intervals both use (tests shorten them).
//
// Threads: the process-wide Timers object owns one clock thread, which only
// waits for the next due callback, and a pool of workers that run the
// callbacks, so a long callback (a device switch takes minutes) holds up no
// other. StopTimers, at shutdown, drops the callbacks not yet due, lets the
// running ones finish and joins the threads; After is ignored afterwards.
// Lock order: the timers' lock is a leaf; no callback runs under it.

#include <chrono>
#include <functional>

namespace core::device_status {

struct Timings {
  std::chrono::milliseconds statusPeriod{3000};          // between two status passes
  std::chrono::milliseconds reactivationDelay{1860000};  // re-activation of a press mode's devices
  std::chrono::milliseconds retryDelay{1000};            // between two tries of one device switch
};

// Any thread; a copy of the timings in force.
Timings CurrentTimings();
// For tests, before the engine runs.
void SetTimings(const Timings& timings);

// Runs `callback` on a worker `delay` from now. Any thread.
void After(std::chrono::milliseconds delay, std::function<void()> callback);
// Once, from the start-up's main thread at shutdown.
void StopTimers();

}  // namespace core::device_status
