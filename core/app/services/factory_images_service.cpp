/*
 * Shows, replaces and deletes the picture of one factory. All three routes pass the same filters,
 * the last of which loads the factory named in the topic; image() then derives the file from that
 * record. The class keeps no state or lock of its own, so the file on disk is all that requests
 * share.
 */
#include "core/app/services/factory_images_service.h"

#include "core/app/models/site.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

class factoryImagesService final : public coreService {
 public:
  explicit factoryImagesService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    // Has no action list because every route here names a factory, and image() dereferences the
    // record without a check.
    BeforeAction(findFactory());
  }
  void Register() override { SubscribeRoutes<factoryImagesService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<factoryImagesService>(*this, routes()); }

 private:
  using Self = factoryImagesService;

  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"show", CoreRequestFilter("factories/+/image", "show"), &Self::show},
        {"update", CoreRequestFilter("factories/+/image", "update"), &Self::update},
        {"delete", CoreRequestFilter("factories/+/image", "delete"), &Self::remove},
    };
    return kRoutes;
  }

  static models::ImageFile image(const Message& request) {
    return meta::Get<models::Factory>(request, meta::kFactory)->Image();
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    auto file = image(request);
    // The status matches that of an unknown factory; only the error text tells the two apart.
    if (!file.Exists()) return PublishError(topic, reply, "not_found", "Factory image does not exist");
    reply.Body = Json{{"image", file.Base64()}};
    PublishResponse(topic, reply);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto p = TakenBody<parameters::ImageParams>(*this, topic, request, reply);
    if (!p) return;
    // The text goes to the file as it came, without a Base64 check, and an empty text is stored as
    // a picture too.
    if (auto written = image(request).Set(p->Image); !written) {
      return PublishServerError(topic, reply, "Could not write factory image", written);
    }
    PublishResponse(topic, reply);
  }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    // A missing picture counts as deleted, so repeating the request is harmless and still answers
    // "ok".
    if (auto file = image(request); file.Exists()) {
      if (auto removed = file.Delete(); !removed) {
        return PublishServerError(topic, reply, "Could not remove factory image", removed);
      }
    }
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> FactoryImagesService(mqtt_client::Client& client) {
  return std::make_shared<factoryImagesService>(client);
}

}  // namespace core::services
