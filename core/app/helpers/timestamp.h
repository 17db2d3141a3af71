#pragma once
// RFC 3339 time stamps as the live store and the API write them. Stateless;
// any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

// Now in the process's local zone, whole seconds: "2024-03-05T14:07:09+01:00",
// "Z" for a zero offset.
std::string ISO8601Date();

// The time in the process's local zone with up to nine fraction digits
// (trailing zeros and a bare point left out): "2024-03-05T14:07:09.25+01:00".
std::string RFC3339NanoDate(std::chrono::system_clock::time_point t);

// Today in the process's local zone: "2024-03-05".
std::string LocalDate();

// The Unix epoch, "1970-01-01T00:00:00Z": the time stamp of a device never heard.
std::string TimeAt0();

// Milliseconds since the Unix epoch of an RFC 3339 text (a fraction of a
// second is accepted), truncated toward zero.
Result<int64_t> TimestampToMillis(std::string_view text);

}  // namespace core::helpers
