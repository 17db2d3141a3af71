#include "core/app/services/site_device_actions.h"

#include <algorithm>
#include <cctype>

#include "core/app/models/values.h"

namespace core::services::site_devices {

std::string Segment(const ApiTopic& topic) { return topic.Resource.size() > 1 ? topic.Resource[1] : std::string(); }

std::optional<uint64_t> RecordNumber(const ApiTopic& topic) {
  const std::string segment = Segment(topic);
  uint64_t id = 0;
  bool digits = !segment.empty() && std::ranges::all_of(segment, [](unsigned char c) { return std::isdigit(c); });
  if (!digits || !models::values::Decode(segment, id)) return std::nullopt;
  return id;
}

}  // namespace core::services::site_devices
