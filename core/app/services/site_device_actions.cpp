/*
 * Turns the outcome of a lookup, save or delete of a site record into the one reply its request
 * gets. Messages about a missing record carry the topic's segment as received, so a malformed id
 * is answered with its own text. The change lock is shared by all callers.
 */
#include "core/app/services/site_device_actions.h"

#include <algorithm>
#include <cctype>

#include "core/app/models/db.h"
#include "core/app/models/values.h"
#include "core/lib/log/log.h"

namespace core::services::site_devices {
namespace {

mqtt_client::TaskMutex changeMx;

}  // namespace

mqtt_client::TaskLock HoldChange(MQTTService& service, const ApiTopic& topic, Message& reply) {
  return HoldForAction(changeMx, service, topic, reply);
}

std::string Segment(const ApiTopic& topic) { return topic.Resource.size() > 1 ? topic.Resource[1] : std::string(); }

std::optional<uint64_t> RecordNumber(const ApiTopic& topic) {
  const std::string segment = Segment(topic);
  uint64_t id = 0;
  // all_of holds for an empty string, hence the separate check. "12" gives 12, while "", "-1" and
  // "1a" give none, as does a number Decode refuses.
  bool digits = !segment.empty() && std::ranges::all_of(segment, [](unsigned char c) { return std::isdigit(c); });
  if (!digits || !models::values::Decode(segment, id)) return std::nullopt;
  return id;
}

void PublishNotFound(MQTTService& service, const ApiTopic& topic, Message& reply, const char* notFound) {
  service.PublishError(topic, reply, "not_found", fmt::format(fmt::runtime(notFound), Segment(topic)));
}

void PublishSaveFailure(MQTTService& service, const ApiTopic& topic, Message& reply, const Status& saved,
                        const char* saveFailed, const char* notFound) {
  if (saved.message() == models::kRecordNotFound) return PublishNotFound(service, topic, reply, notFound);
  service.PublishServerError(topic, reply, saveFailed, saved);
}

bool PublishedDeletion(coreService& service, const ApiTopic& topic, Message& reply, const Result<bool>& deleted,
                       const char* kept, const char* failed, const char* notFound) {
  // A deletion has three outcomes: true leaves the reply to the caller, false means the record was
  // kept, and an error is either a missing record or a server error.
  if (deleted && *deleted) return true;
  if (deleted) {
    service.PublishError(topic, reply, "not_deletable", kept);
  } else if (deleted.message() == models::kRecordNotFound) {
    PublishNotFound(service, topic, reply, notFound);
  } else {
    log::Error("{} {}: {}", failed, Segment(topic), deleted.message());
    service.PublishServerError(topic, reply, Json(failed));
  }
  return false;
}

}  // namespace core::services::site_devices
