#pragma once
// Receive times of device records and the liveness rule built on them.
// Stateless; any thread.

#include <chrono>
#include <string_view>

#include "shared/result/result.h"

namespace core::models {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// A device is alive while its last packet is younger than this.
inline constexpr std::chrono::seconds kAliveWindow{120};

// An RFC 3339 text (fraction of a second allowed), or why it is none.
Result<TimePoint> ParseTimestamp(std::string_view text);

// The time `ts` names is strictly later than now minus kAliveWindow; a text
// that does not parse is not alive.
bool AliveAt(std::string_view ts, TimePoint now);

}  // namespace core::models
