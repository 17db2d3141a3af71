#pragma once
// What the site administration shares: the lookup of a record by the
// database id in the topic's second resource segment and the answer to a
// failed save of it; for gateways and couplers also the location permission
// of one record, the update of name and location, and the lock that keeps
// their updates and deletes apart. Templates over the record type; each
// refusal publishes one reply. Called from request tasks; no state of their
// own but that lock.

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/app/models/location_rights.h"
#include "core/app/services/action_lock.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/request_meta.h"

namespace core::services::site_devices {

// The second resource segment as a record number; none unless it is
// decimal digits only.
std::optional<uint64_t> RecordNumber(const ApiTopic& topic);
// The second resource segment as received ("" when absent).
std::string Segment(const ApiTopic& topic);

// What the lookups answer for a missing record, formatted with the segment.
inline constexpr const char* kNoFactory = "Could not find factory {}";
inline constexpr const char* kNoLocation = "Could not find location {}";
inline constexpr const char* kNoGateway = "Could not find gateway {}";
inline constexpr const char* kNoCoupler = "Could not find fieldbus coupler {}";

// "not_found" with `notFound` formatted with the segment.
void PublishNotFound(MQTTService& service, const ApiTopic& topic, Message& reply, const char* notFound);

// The answer to a failed save of the record a lookup found: a row deleted
// since the lookup (kRecordNotFound, nothing stored) is answered as the
// lookup answers a missing record; any other failure is "server_error" with
// `saveFailed`, the cause logged.
void PublishSaveFailure(MQTTService& service, const ApiTopic& topic, Message& reply, const Status& saved,
                        const char* saveFailed, const char* notFound);

// The answer to a failed store of `record` (an insert, or a save of a record
// a lookup found): when its validation fails now, the location or factory
// it names was deleted meanwhile, and the request is answered as it would
// be after that delete; otherwise PublishSaveFailure.
template <typename R>
void PublishStoreFailure(coreService& service, const ApiTopic& topic, const Message& request, Message& reply,
                         const R& record, const Status& saved, const char* saveFailed, const char* notFound) {
  if (saved.message() != models::kRecordNotFound) {
    if (auto errors = record.Validate(); !errors.empty()) return service.publishValidationError(topic, request, errors);
  }
  PublishSaveFailure(service, topic, reply, saved, saveFailed, notFound);
}

// The answer to a delete of a location or factory that keeps records with
// devices; false after replying: "not_deletable" with `kept` when devices
// keep it, as the lookup's `notFound` when it is gone, else "server_error"
// with `failed`, the cause logged.
bool PublishedDeletion(coreService& service, const ApiTopic& topic, Message& reply, const Result<bool>& deleted,
                       const char* kept, const char* failed, const char* notFound);

// Held by an update or delete of a gateway or coupler for its whole action,
// so that an update saved just before a delete cannot write the location
// (the live store's, the retained topic) after the delete cleared it; as
// HoldForAction (action_lock.h). Taken before the key file's lock.
mqtt_client::TaskLock HoldChange(MQTTService& service, const ApiTopic& topic, Message& reply);

// A hook: the record whose id the topic names goes into the meta under
// `key`; otherwise PublishNotFound with `notFound`.
template <typename R>
ActionHook FindByID(MQTTService& service, const char* key, std::optional<R> (*find)(uint64_t),
                    const char* notFound) {
  return [&service, key, find, notFound](const ApiTopic& topic, Message& request, Message& reply) {
    std::optional<R> found;
    if (auto id = RecordNumber(topic)) found = find(*id);
    if (!found) {
      PublishNotFound(service, topic, reply, notFound);
      return false;
    }
    request.Meta[key] = std::move(*found);
    return true;
  };
}

template <typename R>
R& Found(Message& request, const char* key) {
  return std::any_cast<R&>(request.Meta[key]);
}

// False after replying "forbidden" with `refusal` formatted with the
// record's identifier.
template <typename R>
bool Permitted(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply, const R& record,
               const char* refusal) {
  if (models::AuthorizedForLocationID(meta::CurrentUser(request), record.locationID)) return true;
  service.PublishError(topic, reply, "forbidden", fmt::format(fmt::runtime(refusal), record.identifier));
  return false;
}

// Name and location from the body (absent keys give empty values, which the
// validation refuses), validated and saved; false after a refusal. A failed
// save is answered by PublishSaveFailure.
template <typename Params, typename R>
bool Update(coreService& service, const ApiTopic& topic, const Message& request, Message& reply, R& record,
            Status (*save)(R&), const char* saveFailed, const char* notFound) {
  auto p = DecodedBody<Params>(service, topic, request, reply);
  if (!p) return false;
  parameters::Apply(*p, record);
  if (auto errors = record.Validate(); !errors.empty()) {
    service.publishValidationError(topic, request, errors);
    return false;
  }
  if (auto saved = save(record); !saved) {
    PublishStoreFailure(service, topic, request, reply, record, saved, saveFailed, notFound);
    return false;
  }
  return true;
}

}  // namespace core::services::site_devices
