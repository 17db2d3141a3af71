/*
 * Answers location requests arriving over MQTT. Register subscribes a fixed route table;
 * before-actions check the session and the rights and look up the addressed location, and the
 * handlers then read user and location from the request's metadata. A handler decodes the body,
 * validates and stores the record, fills the reply and publishes it, and a step that fails
 * publishes its own answer and ends the handler. Registering a gateway touches the most state: the
 * key file, the database, the live store and the location broadcast, in that order and under one
 * process-wide lock.
 */
#include "core/app/services/locations_service.h"

#include <string>

#include "core/app/broadcasts/state_topics.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/helpers/random.h"
#include "core/app/models/connect.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/site.h"
#include "core/app/models/user.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/gateway_replies.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/site_device_actions.h"
#include "core/app/views/location_payload.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// Held for the whole of a gateway registration, so that two registrations
// of one identifier cannot both pass the uniqueness check (as
// HoldForAction). Taken before the key file's own lock.
mqtt_client::TaskMutex gatewayCreateMux;

// Every location with its factory's name and whether the user is linked to
// it (one row per location, however many links there are).
Result<models::Rows> locationRows(uint64_t userId) {
  // The lateral subquery stops at one link, so a user linked twice to a location still gets one
  // row for it. Both joins are left joins, so a location without a link or a factory name stays in
  // the list.
  models::Query q("locations");
  q.Join(R"(LEFT JOIN "factories" ON "factories"."id" = "locations"."factory_id")")
      .Join(R"(LEFT JOIN LATERAL (SELECT true AS "linked" FROM "user_locations"
                 WHERE "user_locations"."location_id" = "locations"."id" AND "user_locations"."user_id" = ?
                 LIMIT 1) AS "link" ON true)",
            {std::to_string(userId)})
      .OrderBy(R"("locations"."id")");
  // Without a link the joined column is NULL, which coalesce turns into false. The value reflects
  // links alone; the role is taken into account later, in index.
  auto st = q.SelectSql(
      R"("locations".*, "factories"."name" AS "factory_name", coalesce("link"."linked", false) AS "permitted")");
  return models::DB().Exec(st.sql, st.params);
}

// Starts from an explicit array so that no records give [] and not null. The model's own JSON text
// is parsed back, which keeps a list entry identical to the single record in a create reply.
template <typename R>
Json listJson(const std::vector<R>& records) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(Json::parse(models::ToJson(r)));
  return list;
}

class locationsService final : public coreService {
 public:
  // Lists use the action names of the route table, so "delete" covers remove. Gateway and coupler
  // actions are checked against their own resource, not against locations: a refusal reads "user
  // cannot create gateways".
  explicit locationsService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize(), {"index", "show", "update", "delete"});
    BeforeAction(authorizeResource("gateways"), {"gateways", "addGateway"});
    BeforeAction(authorizeResource("fieldbus_couplers"), {"couplers", "addCoupler"});
    // Has to name each action whose handler calls found(), which dereferences the stored location
    // without a check. The index is left out because its topic carries no id.
    BeforeAction(findLocation(), {"show", "update", "delete", "gateways", "addGateway", "couplers", "addCoupler"});
  }
  void Register() override { SubscribeRoutes<locationsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<locationsService>(*this, routes()); }

 private:
  using Self = locationsService;

  // Register and Deregister read this same table, so what was subscribed is what gets
  // unsubscribed. The array is static because the returned span only points at it. A "+" matches
  // exactly one topic level, here the location's id.
  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"index", CoreRequestFilter("locations", "show"), &Self::index},
        {"show", CoreRequestFilter("locations/+", "show"), &Self::show},
        {"update", CoreRequestFilter("locations/+", "update"), &Self::update},
        {"delete", CoreRequestFilter("locations/+", "delete"), &Self::remove},
        {"gateways", CoreRequestFilter("locations/+/gateways", "show"), &Self::gateways},
        {"addGateway", CoreRequestFilter("locations/+/gateways", "create"), &Self::addGateway},
        {"couplers", CoreRequestFilter("locations/+/fieldbus_couplers", "show"), &Self::couplers},
        {"addCoupler", CoreRequestFilter("locations/+/fieldbus_couplers", "create"), &Self::addCoupler},
    };
    return kRoutes;
  }

  // Needs authenticate() to have stored the user, since the pointer is dereferenced unchecked. The
  // reference points into the request's metadata and must not outlive the request.
  static const models::User& caller(const Message& request) {
    return *meta::Get<models::User>(request, meta::kCurrentUser);
  }
  static const models::Location& found(const Message& request) {
    return *meta::Get<models::Location>(request, meta::kLocation);
  }

  void index(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& user = caller(request);
    auto rows = locationRows(user.id);
    if (!rows) return PublishServerError(topic, reply, "Could not fetch locations", rows.status());
    // A super admin needs no link, so the flag marks each location as permitted. The role "admin"
    // has no such exemption and depends on its links.
    auto locations = views::LocationsIndex(*rows, user.role == "super_admin");
    // No location at all is null, as the OPC UA server expects it.
    reply.Body = Json{{"locations", locations.empty() ? Json() : views::ToJson(locations)}};
    PublishResponse(topic, reply);
  }

  // Shown to every caller with the right, permitted or not.
  void show(const ApiTopic& topic, Message& request, Message& reply) {
    views::LocationPayload payload;
    // Copies only the base part, the plain location; the factory's name and the permission are
    // filled in below. If the factory is not found, the name keeps its default and the location is
    // shown all the same.
    static_cast<models::Location&>(payload) = found(request);
    if (auto f = models::FindFactory(payload.factoryID)) payload.factoryName = f->name;
    payload.permitted = models::AuthorizedForLocation(caller(request), found(request));
    reply.Body = Json{{"location", payload.ToJson()}};
    PublishResponse(topic, reply);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::EditLocationParams>(*this, topic, request, reply);
    if (!p) return;
    // A copy, because the stored location is const and the new values must pass validation before
    // they count.
    auto location = found(request);
    parameters::Apply(*p, location);
    if (auto errors = location.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    if (auto saved = models::SaveLocation(location); !saved) {
      return site_devices::PublishStoreFailure(*this, topic, request, reply, location, saved, "Error saving location",
                                               site_devices::kNoLocation);
    }
    reply.Body = Json{{"location", Json::parse(models::ToJson(location))}};
    PublishResponse(topic, reply);
  }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    // The check for devices and the deletion are one model call, so this handler has no gap
    // between them. On false the answer has already been given and nothing more may be published;
    // on success the body stays an empty object.
    if (!site_devices::PublishedDeletion(*this, topic, reply, models::DeleteLocationWithoutDevices(found(request).id),
                                         "Cannot delete location with assigned devices", "Could not delete location",
                                         site_devices::kNoLocation))
      return;
    PublishResponse(topic, reply);
  }

  // Runs the location check by hand instead of as a before-action, and reports whether the handler
  // may go on. On false the refusal is already published, so the caller just returns.
  bool permitted(const ApiTopic& topic, Message& request, Message& reply) {
    return authorizeLocation(found(request))(topic, request, reply);
  }

  void gateways(const ApiTopic& topic, Message& request, Message& reply) {
    if (!permitted(topic, request, reply)) return;
    auto list = found(request).GetGateways();
    if (!list) return PublishServerError(topic, reply, "Could not fetch gateways", list.status());
    // The request body goes along because it may filter by connection or device. A filter that
    // keeps no gateway gives null, whereas an unfiltered location without gateways gives [].
    reply.Body = Json{{"gateways", GatewaysReply(*list, request.Body)}};
    PublishResponse(topic, reply);
  }

  // Under gatewayCreateMux from the validation to the broadcast.
  void addGateway(const ApiTopic& topic, Message& request, Message& reply) {
    // Decoded before the lock is taken, so a malformed body never waits for another registration.
    auto p = DecodedBody<parameters::CreateGatewayParams>(*this, topic, request, reply);
    if (!p) return;
    // Must stay a named variable: the lock lasts as long as this object, to the end of the
    // handler.
    const auto held = HoldForAction(gatewayCreateMux, *this, topic, reply);
    if (!held) return;
    models::Gateway gateway{.locationID = found(request).id};
    parameters::Apply(*p, gateway);
    if (auto errors = gateway.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    // Comes after the validation, so that a refused identifier never reaches the key file, and
    // before the save, because the key is stored in the gateway's row.
    auto key = cloud::AddGatewayPSK(gateway.identifier);
    if (!key) return PublishServerError(topic, reply, "Error creating gateway PSK", key.status());
    gateway.psk = std::move(*key);
    if (auto saved = models::SaveGateway(gateway); !saved) {
      // A key without its row would let an unregistered gateway in.
      if (auto removed = cloud::DeleteGatewayPSK(gateway.identifier); !removed) {
        log::Error("Could not remove the key of unsaved gateway {}: {}", gateway.identifier, removed.message());
      }
      return site_devices::PublishStoreFailure(*this, topic, request, reply, gateway, saved, "Error saving gateway",
                                               site_devices::kNoLocation);
    }
    // The gateway's JSON leaves the key out; the connection file is the part of the reply that
    // carries it.
    reply.Body = Json{{"gateway", Json::parse(models::ToJson(gateway))},
                      {"connectionFile", GatewayConnectionFile(gateway)}};
    PublishResponse(topic, reply);
    data_store::StoreGatewayLocation(gateway.identifier, gateway.locationID);
    broadcasts::BroadcastGatewayLocation(gateway);
  }

  void couplers(const ApiTopic& topic, Message& request, Message& reply) {
    if (!permitted(topic, request, reply)) return;
    auto list = found(request).GetCouplers();
    if (!list) return PublishServerError(topic, reply, "Could not fetch fieldbus couplers", list.status());
    reply.Body = Json{{"fieldbusCouplers", listJson(*list)}};
    PublishResponse(topic, reply);
  }

  // The coupler's identifier is always a fresh UUID, whatever the body says.
  void addCoupler(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::CouplerParams>(*this, topic, request, reply);
    if (!p) return;
    // No lock is needed as for gateways: the client does not choose the identifier, and names may
    // repeat.
    models::FieldbusCoupler coupler{.identifier = helpers::RandomUUID(), .locationID = found(request).id};
    parameters::Apply(*p, coupler);
    if (auto errors = coupler.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    if (auto saved = models::SaveFieldbusCoupler(coupler); !saved) {
      return site_devices::PublishStoreFailure(*this, topic, request, reply, coupler, saved,
                                               "Error saving fieldbus coupler", site_devices::kNoLocation);
    }
    reply.Body = Json{{"fieldbusCoupler", Json::parse(models::ToJson(coupler))}};
    PublishResponse(topic, reply);
    // Sent only once the row is saved, so a refused coupler is never announced.
    broadcasts::BroadcastFieldbusCouplerLocation(coupler);
  }
};

}  // namespace

// Hands out the interface only, as the class is local to this file. Subscriptions are made by
// Register, not by the constructor here.
std::shared_ptr<MQTTServiceMethods> LocationsService(mqtt_client::Client& client) {
  return std::make_shared<locationsService>(client);
}

}  // namespace core::services
