/*
 * Serves the two picture routes with one handler, which reads the side from the topic, decodes the
 * body, writes the file, announces the picture and then replies. Each step needs the one before it
 * to succeed, so a refused or failed update announces nothing.
 */
#include "core/app/services/tool_images_service.h"

#include "core/app/broadcasts/state_topics.h"
#include "core/app/models/tool_image.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_service.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

class toolImagesService final : public deviceService {
 public:
  explicit toolImagesService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeResource("toolImages"));
    BeforeAction(authorizeDeviceByTopic());
    // update() reads the tool from the request's meta data and relies on this step to have put it
    // there.
    BeforeAction(findTool());
  }
  void Register() override { SubscribeRoutes<toolImagesService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<toolImagesService>(*this, routes()); }

 private:
  static std::span<const Route<toolImagesService>> routes() {
    static const Route<toolImagesService> kRoutes[] = {
        {"updateToolImage", CoreRequestFilter("tools/+/images/top", "update"), &toolImagesService::update},
        {"updateToolImage", CoreRequestFilter("tools/+/images/bottom", "update"), &toolImagesService::update},
    };
    return kRoutes;
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& tool = *meta::Get<models::Tool>(request, meta::kTool);
    // Levels count from 0, so in tools/T/images/top level 3 is "top"; a shorter topic gives an
    // empty side.
    const std::string side = topic.Resource.size() > 3 ? topic.Resource[3] : "";
    auto params = TakenBody<parameters::ImageParams>(*this, topic, request, reply);
    if (!params) return;
    auto file = models::ToolImage(tool, side);
    if (!file) return PublishServerError(topic, reply, Json("no picture file for tool " + tool.macAddress));
    if (Status stored = file->Set(params->Image); !stored) {
      return PublishServerError(topic, reply, "Could not write tool image", stored);
    }
    // Comes after the write, so peers hear of a picture once it is stored. The text is moved out
    // here and must not be read below.
    broadcasts::NotifyToolImageChanged(tool.macAddress, side, std::move(params->Image));
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ToolImagesService(mqtt_client::Client& client) {
  return std::make_shared<toolImagesService>(client);
}

}  // namespace core::services
