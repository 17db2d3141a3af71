/*
 * Answers requests on factories and on the locations inside them. The filters set up in the
 * constructor run ahead of the actions, which then read the signed-in user and the factory named
 * by the topic from the request's metadata through caller() and found(). Each action queries or
 * changes the models and publishes its reply; create and update share save(). The class adds no
 * fields of its own, so what an action needs travels in the request.
 */
#include "core/app/services/factories_service.h"

#include <set>

#include <fmt/format.h>

#include "core/app/models/location_rights.h"
#include "core/app/models/site.h"
#include "core/app/models/user.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/site_device_actions.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// The id settles the order of rows with the same creation time, so lists come out the same on each
// request.
constexpr const char* kByCreation = R"("created_at", "id")";

// The factories of the locations assigned to a user, each once.
Result<std::vector<models::Factory>> factoriesOfLocations(const models::User& user) {
  auto locations = models::FindLocations(user.QueryLocations());
  if (!locations) return Error{locations.message()};
  // A set, because several locations can share a factory: locations in factories 7, 3 and 7 give
  // the ids 3 and 7.
  std::set<uint64_t> ids;
  for (const auto& l : *locations) ids.insert(l.factoryID);
  // A user without locations gets an empty list, not an error, and no query is built from an empty
  // id list.
  if (ids.empty()) return std::vector<models::Factory>{};
  models::Query q("factories");
  return models::FindFactories(models::ByIDs(q, {ids.begin(), ids.end()}).OrderBy(kByCreation));
}

// Strict on purpose: a missing body, a missing key or the text "true" all count as no. The type is
// checked before get<bool>(), which would throw on another type.
bool includeImage(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("includeImage");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

class factoriesService final : public coreService {
 public:
  explicit factoriesService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    // The two location actions are left out here because the next filter checks them against the
    // rights on "locations" instead.
    BeforeAction(authorize(), {"index", "show", "create", "update", "delete"});
    BeforeAction(authorizeResource("locations"), {"locations", "addLocation"});
    // "index" and "create" have no factory id in their topic, so there is nothing to look up. A
    // new action that calls found() must be added to this list.
    BeforeAction(findFactory(), {"show", "locations", "addLocation", "update", "delete"});
  }
  // Register and Deregister walk the same table, so a route added there is both subscribed and
  // unsubscribed.
  void Register() override { SubscribeRoutes<factoriesService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<factoriesService>(*this, routes()); }

 private:
  using Self = factoriesService;

  static std::span<const Route<Self>> routes() {
    // Static, because the returned span only points at the array and must stay valid after the
    // call.
    static const Route<Self> kRoutes[] = {
        {"index", CoreRequestFilter("factories", "show"), &Self::index},
        {"create", CoreRequestFilter("factories", "create"), &Self::create},
        {"show", CoreRequestFilter("factories/+", "show"), &Self::show},
        {"update", CoreRequestFilter("factories/+", "update"), &Self::update},
        {"delete", CoreRequestFilter("factories/+", "delete"), &Self::remove},
        {"locations", CoreRequestFilter("factories/+/locations", "show"), &Self::locations},
        {"addLocation", CoreRequestFilter("factories/+/locations", "create"), &Self::addLocation},
    };
    return kRoutes;
  }

  static const models::User& caller(const Message& request) {
    return *meta::Get<models::User>(request, meta::kCurrentUser);
  }
  // Dereferences without a check, so it may be called only from actions that the findFactory()
  // filter covers.
  static const models::Factory& found(const Message& request) {
    return *meta::Get<models::Factory>(request, meta::kFactory);
  }

  void replyFactory(const ApiTopic& topic, Message& reply, const models::Factory& f) {
    reply.Body = Json{{"factory", Json::parse(models::ToJson(f))}};
    PublishResponse(topic, reply);
  }

  void index(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& user = caller(request);
    // Only "super_admin" gets the whole table; other roles, "admin" included, go through their
    // locations.
    auto factories = user.role == "super_admin"
                         ? models::FindFactories(models::Query("factories").OrderBy(kByCreation))
                         : factoriesOfLocations(user);
    if (!factories) return PublishServerError(topic, reply, "Could not fetch factories", factories.status());
    Json list = Json::array();
    // ToJson yields text, which is parsed again so that it nests as an object and not as a quoted
    // string.
    for (const auto& f : *factories) list.push_back(Json::parse(models::ToJson(f)));
    reply.Body = Json{{"factories", std::move(list)}};
    PublishResponse(topic, reply);
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& f = found(request);
    reply.Body = Json{{"factory", Json::parse(models::ToJson(f))}};
    // The file is looked at only when the picture was asked for. A factory without one is answered
    // without the "image" key.
    if (auto image = f.Image(); includeImage(request.Body) && image.Exists()) reply.Body["image"] = image.Base64();
    PublishResponse(topic, reply);
  }

  void create(const ApiTopic& topic, Message& request, Message& reply) { save(topic, request, reply, {}); }
  void update(const ApiTopic& topic, Message& request, Message& reply) {
    // save() takes the factory by value, so it edits a copy and the record in the request stays as
    // it was loaded.
    save(topic, request, reply, found(request));
  }

  // Every field of the body replaces the factory's, present or not.
  void save(const ApiTopic& topic, Message& request, Message& reply, models::Factory f) {
    auto p = DecodedBody<parameters::FactoryParams>(*this, topic, request, reply);
    if (!p) return;
    parameters::Apply(*p, f);
    // Validation comes after Apply because it judges the merged record: an update that sends only
    // a city fails with a blank name.
    if (auto errors = f.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    if (auto saved = models::SaveFactory(f); !saved) {
      return site_devices::PublishSaveFailure(*this, topic, reply, saved, "Error saving factory",
                                              site_devices::kNoFactory);
    }
    // Built from f after the save, so the reply to a create carries the new id.
    replyFactory(topic, reply, f);
  }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    // The record lives in the request, not in the table, so its id still leads to the picture once
    // the row is gone.
    const auto& f = found(request);
    if (!site_devices::PublishedDeletion(*this, topic, reply, models::DeleteFactoryWithoutDevices(f.id),
                                         "Cannot delete factory with assigned gateways", "Could not delete factory",
                                         site_devices::kNoFactory))
      return;
    PublishResponse(topic, reply);
    // The picture goes with its factory, so that no later record inherits it.
    if (auto image = f.Image(); image.Exists()) {
      // The reply is already out by now, so a failure can only be logged.
      if (auto removed = image.Delete(); !removed) log::Error("Could not remove factory image: {}", removed.message());
    }
  }

  void locations(const ApiTopic& topic, Message& request, Message& reply) {
    // Starts from the caller's own locations and narrows them to this factory, so a factory
    // without any of them gives an empty list.
    auto q = caller(request).QueryLocations();
    q.Where(R"("locations"."factory_id" = ?)", {std::to_string(found(request).id)})
        .OrderBy(R"("locations"."created_at", "locations"."id")");
    auto list = models::FindLocations(q);
    if (!list) return PublishServerError(topic, reply, "Could not fetch locations", list.status());
    Json out = Json::array();
    for (const auto& l : *list) out.push_back(Json::parse(models::ToJson(l)));
    reply.Body = Json{{"locations", std::move(out)}};
    PublishResponse(topic, reply);
  }

  void addLocation(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = DecodedBody<parameters::LocationParams>(*this, topic, request, reply);
    if (!p) return;
    // The factory comes from the topic; a "factoryID" in the body has no effect.
    models::Location l{.name = p->Name, .factoryID = found(request).id};
    if (auto errors = l.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    if (auto saved = models::SaveLocation(l); !saved) {
      return site_devices::PublishStoreFailure(*this, topic, request, reply, l, saved, "Error saving location",
                                               site_devices::kNoFactory);
    }
    reply.Body = Json{{"location", Json::parse(models::ToJson(l))}};
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> FactoriesService(mqtt_client::Client& client) {
  return std::make_shared<factoriesService>(client);
}

}  // namespace core::services
