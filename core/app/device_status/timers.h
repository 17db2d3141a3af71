#pragma once
// One-shot timers for the press-mode engine's status loops and the devices'
// switching (press-mode starts and ends, re-activations), and the intervals
// both use (tests shorten them).
//
// Threads: the process-wide Timers object owns one clock thread, which only
// waits for the next due callback, and a bounded worker pool per Share:
// status passes are short and never wait for a signal output (up to 5 s a
// request) or behind device switches, which may block a worker for minutes
// on a gateway that does not answer. The lights' pool suspends a callback
// while its output requests wait, so silent gateways hold none of its
// workers.
// Within a share, keys (a gateway, a tool) take turns, so one gateway's or
// tool's backlog delays the others by at most one callback each. A callback
// that throws is logged at ERROR and the worker goes on. StopTimers, at
// shutdown, drops the callbacks not yet due, lets the running ones finish
// and joins the threads; After is ignored afterwards.
// Lock order: the timers' lock is a leaf; no callback runs under it.

#include <chrono>
#include <functional>
#include <string>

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

enum class Share {
  kStatus,     // status passes, keyed by gateway
  kLights,     // the status passes' signal outputs, keyed by gateway, one at a time each
  kSwitching,  // device switching, keyed by tool (or gateway for a reset)
};

// Runs `callback` on a worker of `share` `delay` from now. Any thread. A
// callback its share has no room for is dropped and logged at ERROR.
void After(Share share, const std::string& key, std::chrono::milliseconds delay, std::function<void()> callback);
// Once, from the start-up's main thread at shutdown.
void StopTimers();

}  // namespace core::device_status
