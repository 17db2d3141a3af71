/*
 * Turns RFC 3339 text into a time point through epoch milliseconds and decides liveness from it,
 * passing a parser failure on by its message.
 */
#include "device_time.h"

#include "core/app/helpers/timestamp.h"

namespace core::models {

Result<TimePoint> ParseTimestamp(std::string_view text) {
  auto millis = helpers::TimestampToMillis(text);
  if (!millis) return Error{millis.message()};
  return TimePoint{std::chrono::milliseconds{*millis}};
}

bool AliveAt(std::string_view ts, TimePoint now) {
  auto at = ParseTimestamp(ts);
  return at && *at > now - kAliveWindow;
}

}  // namespace core::models
