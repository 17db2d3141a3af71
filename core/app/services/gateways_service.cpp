/*
 * Answers the requests on registered gateways: list, show, update, delete and connection file.
 * Authentication and authorization run first, and for the routes that take a database id a further
 * step loads the row and leaves it in the request, where found() picks it up. The handlers that
 * change a gateway write the database first, then reply, and only then bring the live store and
 * the retained location topic in line. A refused or failed change therefore leaves both as they
 * were.
 */
#include "core/app/services/gateways_service.h"

#include <optional>

#include "core/app/broadcasts/state_topics.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/models/site.h"
#include "core/app/services/gateway_replies.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/site_device_actions.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

using models::Gateway;

constexpr const char* kFoundGateway = "gateway";
// Filled with the gateway's identifier, by Permitted for show and config and by config itself for
// the role check.
constexpr const char* kRefused = "Not authorized for gateway '{}'";

Json gatewayJson(const Gateway& g) { return Json::parse(models::ToJson(g)); }


class gatewaysService final : public coreService {
 public:
  explicit gatewaysService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    // Limited to the three routes that carry a database id. "show" takes an identifier and "index"
    // has none, so the lookup would refuse them.
    BeforeAction(site_devices::FindByID<Gateway>(*this, kFoundGateway, models::FindGatewayByID,
                                                 site_devices::kNoGateway),
                 {"update", "delete", "config"});
  }
  void Register() override { SubscribeRoutes<Self>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<Self>(*this, routes()); }

 private:
  using Self = gatewaysService;

  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"index", CoreRequestFilter("gateways", "show"), &Self::index},
        {"show", CoreRequestFilter("gateways/+", "show"), &Self::show},
        {"update", CoreRequestFilter("gateways/+", "update"), &Self::update},
        {"delete", CoreRequestFilter("gateways/+", "delete"), &Self::remove},
        {"config", CoreRequestFilter("gateways/+/config", "show"), &Self::config},
    };
    return kRoutes;
  }

  // Valid only in handlers named in the constructor's FindByID list; a new route that calls it has
  // to be added there.
  static Gateway& found(Message& request) { return site_devices::Found<Gateway>(request, kFoundGateway); }

  // Every gateway for "super_admin", oldest first; else those of the user's locations.
  void index(const ApiTopic& topic, Message& request, Message& reply) {
    const models::User user = meta::CurrentUser(request);
    // Starts as an empty list, so a user with no linked locations gets [] without a query for an
    // empty set of locations.
    Result<std::vector<Gateway>> gateways = std::vector<Gateway>{};
    if (user.role == "super_admin") {
      gateways = models::GatewaysByCreation();
    } else {
      auto locations = models::LinkedLocationIDs(user.id);
      if (!locations) return PublishServerError(topic, reply, "Could not fetch locations", locations.status());
      if (!locations->empty()) gateways = models::GatewaysOfLocations(*locations);
    }
    if (!gateways) return PublishServerError(topic, reply, "Could not fetch gateways", gateways.status());
    reply.Body = Json{{"gateways", GatewaysReply(*gateways, request.Body)}};
    PublishResponse(topic, reply);
  }

  // By identifier, a gateway's or else a coupler's, each in its own JSON form.
  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const std::string identifier = site_devices::Segment(topic);
    Json shown;
    // A gateway wins if a coupler has the same identifier. Permitted gets the reply to publish its
    // own refusal, which is why the handler just returns.
    if (auto gateway = models::FindGateway(identifier)) {
      if (!site_devices::Permitted(*this, topic, request, reply, *gateway, kRefused)) return;
      shown = gatewayJson(*gateway);
    } else if (auto coupler = models::FindFieldbusCoupler(identifier)) {
      if (!site_devices::Permitted(*this, topic, request, reply, *coupler, kRefused)) return;
      shown = Json::parse(models::ToJson(*coupler));
    } else {
      return PublishError(topic, reply, "not_found", "Could not find gateway '" + identifier + "'");
    }
    reply.Body = Json{{"gateway", std::move(shown)}};
    PublishResponse(topic, reply);
  }

  // The identifier, repeater flag and key never change here.
  void update(const ApiTopic& topic, Message& request, Message& reply) {
    // Kept until the handler returns, so it also spans the store and broadcast calls that follow
    // the reply.
    const auto held = site_devices::HoldChange(*this, topic, reply);
    if (!held) return;
    auto& gateway = found(request);
    if (!site_devices::Update<parameters::EditGatewayParams>(*this, topic, request, reply, gateway,
                                                             models::SaveGateway, "Error saving gateway",
                                                             site_devices::kNoGateway))
      return;
    reply.Body = Json{{"gateway", gatewayJson(gateway)}};
    PublishResponse(topic, reply);
    // Done after any successful save, so a mere rename republishes the same location.
    data_store::StoreGatewayLocation(gateway.identifier, gateway.locationID);
    broadcasts::BroadcastGatewayLocation(gateway);
  }

  // The key is revoked inside the row's deletion: when it stays in the
  // broker's file, the row, the cached and the retained location stay too,
  // so that a retry can delete the gateway.
  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    const auto held = site_devices::HoldChange(*this, topic, reply);
    if (!held) return;
    const auto& gateway = found(request);
    // Tells three outcomes apart: empty when the deletion failed before reaching the key, an error
    // when the key could not be revoked, and ok when the key is gone whatever became of the row.
    std::optional<Status> revoked;
    const Status deleted = models::DeleteGateway(gateway, [&] {
      revoked = cloud::DeleteGatewayPSK(gateway.identifier);
      return *revoked;
    });
    // Tested before `deleted`, because a failed revocation makes the deletion fail too and the
    // reply should name the cause.
    if (revoked && !*revoked) {
      return PublishServerError(topic, reply, fmt::format("Could not revoke gateway {} PSK", gateway.identifier),
                                *revoked);
    }
    // If `revoked` is empty, the key file was not touched and the rebuild is skipped. A failed
    // rebuild is only logged; the reply is the same either way.
    if (!deleted) {
      // Revoked, but the deletion did not commit: the key file follows the rows again.
      if (Status repaired = revoked ? cloud::RepairPSKFile() : Status(); !repaired)
        log::Error("Could not rebuild the gateway key file: {}", repaired.message());
      return PublishServerError(topic, reply, Json("Could not delete gateway"));
    }
    reply.Body = Json::object();
    PublishResponse(topic, reply);
    data_store::RemoveGatewayLocation(gateway.identifier);
    broadcasts::ClearGatewayLocation(gateway.identifier);
  }

  // It carries the broker key: "super_admin" only.
  void config(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& gateway = found(request);
    // Stands apart from Permitted because a link to the location is not enough here: an "admin" of
    // the gateway's own location is refused too.
    if (meta::CurrentUser(request).role != "super_admin")
      return PublishError(topic, reply, "forbidden", fmt::format(fmt::runtime(kRefused), gateway.identifier));
    if (!site_devices::Permitted(*this, topic, request, reply, gateway, kRefused)) return;
    reply.Body = Json{{"connectionFile", GatewayConnectionFile(gateway)}};
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> GatewaysService(mqtt_client::Client& client) {
  return std::make_shared<gatewaysService>(client);
}

}  // namespace core::services
