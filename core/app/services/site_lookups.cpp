// The lookup hooks of the site registry's records.

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "core/app/models/values.h"
#include "core/app/services/core_service.h"
#include "core/app/services/request_meta.h"

namespace core::services {
namespace {

// The record id of an API topic: its second resource segment, digits only.
std::optional<uint64_t> recordID(const std::string& segment) {
  uint64_t id = 0;
  if (segment.empty() || !std::ranges::all_of(segment, [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  if (!models::values::Decode(segment, id)) return std::nullopt;
  return id;
}

template <typename R>
ActionHook findRecord(MQTTService& service, const char* metaKey, std::optional<R> (*find)(uint64_t),
                      const char* what) {
  return [&service, metaKey, find, what](const ApiTopic& topic, Message& request, Message& reply) {
    const std::string segment = topic.Resource.size() > 1 ? topic.Resource[1] : std::string();
    std::optional<R> found;
    if (auto id = recordID(segment)) found = find(*id);
    if (!found) {
      service.PublishError(topic, reply, "not_found", fmt::format("Could not find {} {}", what, segment));
      return false;
    }
    request.Meta[metaKey] = std::move(*found);
    return true;
  };
}

}  // namespace

ActionHook coreService::findFactory() {
  return findRecord<models::Factory>(*this, meta::kFactory, &models::FindFactory, "factory");
}

ActionHook coreService::findLocation() {
  return findRecord<models::Location>(*this, meta::kLocation, &models::FindLocation, "location");
}

}  // namespace core::services
