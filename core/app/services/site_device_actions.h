#pragma once
// What the gateway and coupler administration share: the lookup of a
// record by the database id in the topic's second resource segment, the
// location permission of one record, and the update of name and location.
// Templates over the record type; each refusal publishes one reply. Called
// from request tasks; no state of their own.

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/app/models/location_rights.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/request_meta.h"

namespace core::services::site_devices {

// The second resource segment as a record number; none unless it is
// decimal digits only.
std::optional<uint64_t> RecordNumber(const ApiTopic& topic);
// The second resource segment as received ("" when absent).
std::string Segment(const ApiTopic& topic);

// A hook: the record whose id the topic names goes into the meta under
// `key`; otherwise "not_found" with `notFound` formatted with the segment.
template <typename R>
ActionHook FindByID(MQTTService& service, const char* key, std::optional<R> (*find)(uint64_t),
                    const char* notFound) {
  return [&service, key, find, notFound](const ApiTopic& topic, Message& request, Message& reply) {
    std::optional<R> found;
    if (auto id = RecordNumber(topic)) found = find(*id);
    if (!found) {
      service.PublishError(topic, reply, "not_found", fmt::format(fmt::runtime(notFound), Segment(topic)));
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
// save is answered `saveFailed`, the database's text logged.
template <typename Params, typename R>
bool Update(coreService& service, const ApiTopic& topic, const Message& request, Message& reply, R& record,
            Status (*save)(R&), const char* saveFailed) {
  auto p = DecodedBody<Params>(service, topic, request, reply);
  if (!p) return false;
  parameters::Apply(*p, record);
  if (auto errors = record.Validate(); !errors.empty()) {
    service.publishValidationError(topic, request, errors);
    return false;
  }
  if (auto saved = save(record); !saved) {
    service.PublishServerError(topic, reply, saveFailed, saved);
    return false;
  }
  return true;
}

}  // namespace core::services::site_devices
