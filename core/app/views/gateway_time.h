#pragma once
// The time of `core` as replies carry it. Stateless; any thread.

#include <chrono>
#include <string>

namespace core::views {

// RFC 3339 in the process's local zone with up to nine fraction digits,
// trailing zeros dropped, and the zone offset ("Z" for UTC):
// "2024-03-05T14:07:09.1234+01:00".
std::string LocalTime(std::chrono::system_clock::time_point at);

// The `ts` of the per-location state topics: local zone, up to three
// fraction digits (cut, not rounded), the zone as a signed hhmm without
// colon: "2024-03-05T14:07:09.12+0100", "+0000" for UTC.
std::string StateTopicTime(std::chrono::system_clock::time_point at);

// Now, as LocalTime.
std::string GatewayTime();

}  // namespace core::views
