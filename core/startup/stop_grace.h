#pragma once
// How long a stopping core keeps serving its running requests (run_mode.h),
// which a core taking over from it waits out (presence.h).

#include <chrono>

namespace core::startup {

// Running requests get this long to finish and send their replies before
// the connection closes: a request whose gateway message is out gets the
// gateway's answer (or its own time-out) within it, and a mail to a slow
// server has its chance.
inline constexpr auto kRequestsAtStop = std::chrono::seconds(5);
// Then the process's stop cuts the waits for gateways that are left; the
// requests cut so get this long to send their refusals.
inline constexpr auto kRefusalsAtStop = std::chrono::seconds(1);
inline constexpr auto kStopGrace = kRequestsAtStop + kRefusalsAtStop;

}  // namespace core::startup
