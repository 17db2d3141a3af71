/*
 * Lists, shows, changes and deletes field-bus couplers and hands out their connection files.
 * Filters check the user first and then load the coupler for the routes that name one; the actions
 * fetch it with found(). Update and delete first take hold of the change through HoldChange, then
 * write to the database, publish the reply, and last bring the location topic in line with the new
 * state.
 */
#include "core/app/services/fieldbus_couplers_service.h"

#include "core/app/broadcasts/state_topics.h"
#include "core/app/models/site.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/site_device_actions.h"
#include "core/config/config.h"

namespace core::services {
namespace {

using models::FieldbusCoupler;

// The filter stores the coupler under this key and found() reads it back, so both have to use the
// same one.
constexpr const char* kFoundCoupler = "coupler";

Json couplerJson(const FieldbusCoupler& c) { return Json::parse(models::ToJson(c)); }

class fieldbusCouplersService final : public coreService {
 public:
  explicit fieldbusCouplersService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    // "index" is left out because its topic has no id. An action missing from this list must not
    // call found().
    BeforeAction(site_devices::FindByID<FieldbusCoupler>(*this, kFoundCoupler, models::FindFieldbusCouplerByID,
                                                         site_devices::kNoCoupler),
                 {"show", "update", "delete", "config"});
  }
  void Register() override { SubscribeRoutes<Self>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<Self>(*this, routes()); }

 private:
  using Self = fieldbusCouplersService;

  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"index", CoreRequestFilter("fieldbus_couplers", "show"), &Self::index},
        {"show", CoreRequestFilter("fieldbus_couplers/+", "show"), &Self::show},
        {"update", CoreRequestFilter("fieldbus_couplers/+", "update"), &Self::update},
        {"delete", CoreRequestFilter("fieldbus_couplers/+", "delete"), &Self::remove},
        {"config", CoreRequestFilter("fieldbus_couplers/+/config", "show"), &Self::config},
    };
    return kRoutes;
  }

  // Returns a reference that can be changed: update() edits the stored record in place, and the
  // reply and the broadcast then use the saved values.
  static FieldbusCoupler& found(Message& request) {
    return site_devices::Found<FieldbusCoupler>(request, kFoundCoupler);
  }

  void replyCoupler(const ApiTopic& topic, Message& reply, const FieldbusCoupler& c) {
    reply.Body = Json{{"fieldbusCoupler", couplerJson(c)}};
    PublishResponse(topic, reply);
  }

  // Every coupler: the list carries no location limit.
  void index(const ApiTopic& topic, Message&, Message& reply) {
    auto couplers = models::FieldbusCouplersByCreation();
    if (!couplers) return PublishServerError(topic, reply, "Could not fetch fieldbus couplers", couplers.status());
    Json list = Json::array();
    for (const auto& c : *couplers) list.push_back(couplerJson(c));
    reply.Body = Json{{"fieldbusCouplers", std::move(list)}};
    PublishResponse(topic, reply);
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& coupler = found(request);
    // Limits this action to couplers the user may see; index and config do not make this check.
    if (!site_devices::Permitted(*this, topic, request, reply, coupler, "Not authorized for coupler '{}'")) return;
    replyCoupler(topic, reply, coupler);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    // Kept in a named variable so that it lasts until the method returns, over the save, the reply
    // and the broadcast. A temporary would be gone before the save.
    const auto held = site_devices::HoldChange(*this, topic, reply);
    if (!held) return;
    auto& coupler = found(request);
    if (!site_devices::Update<parameters::EditCouplerParams>(*this, topic, request, reply, coupler,
                                                             models::SaveFieldbusCoupler,
                                                             "Error saving fieldbus coupler", site_devices::kNoCoupler))
      return;
    replyCoupler(topic, reply, coupler);
    // Reached only after a successful save, so a refused change is not announced. It runs on a
    // plain rename too.
    broadcasts::BroadcastFieldbusCouplerLocation(coupler);
  }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    const auto held = site_devices::HoldChange(*this, topic, reply);
    if (!held) return;
    const auto& coupler = found(request);
    // The result is only tested for success, so the error is a fixed text without a cause.
    if (!models::DeleteFieldbusCoupler(coupler)) return PublishServerError(topic, reply, Json("Could not delete fieldbus coupler"));
    reply.Body = Json::object();
    PublishResponse(topic, reply);
    // Uses the record in the request, which outlives the deleted row. Clearing before the deletion
    // would lose the topic if the deletion failed.
    broadcasts::ClearGatewayLocation(coupler.identifier);
  }

  // The coupler presents `deviceID` as its client id at the bridge.
  void config(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& coupler = found(request);
    // The address comes from this process's configuration, and the device is named by its
    // identifier, not by the database id used in the topic.
    reply.Body = Json{{"connectionFile", {{"cloudAddress", config::Env.Cloud.Address}, {"deviceID", coupler.identifier}}}};
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> FieldbusCouplersService(mqtt_client::Client& client) {
  return std::make_shared<fieldbusCouplersService>(client);
}

}  // namespace core::services
