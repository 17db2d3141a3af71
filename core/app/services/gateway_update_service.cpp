/*
 * Runs a gateway update from an uploaded image archive. A start request passes the two checks set
 * in the constructor, has its body decoded and its upload claimed, and then goes through
 * startUpdate, which drives the Docker engine step by step and reports progress. The update event
 * is raised before the engine is touched and taken back if a step fails, so the user interface
 * does not go on showing an update that is not happening.
 */
#include "core/app/services/gateway_update_service.h"

#include "core/app/broadcasts/state_topics.h"
#include "core/app/helpers/nginx_users.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/upload_otp.h"
#include "core/app/services/uploaded_file.h"
#include "core/config/config.h"
#include "core/lib/docker/docker.h"
#include "core/lib/gateway/gateway.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

class gatewayUpdateService final : public coreService {
 public:
  explicit gatewayUpdateService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<gatewayUpdateService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<gatewayUpdateService>(*this, routes()); }

 private:
  static std::span<const Route<gatewayUpdateService>> routes() {
    static const Route<gatewayUpdateService> kRoutes[] = {
        {"otp", CoreRequestFilter("gateway_update", "otp"), &gatewayUpdateService::otp},
        {"start", CoreRequestFilter("gateway_update", "start"), &gatewayUpdateService::start},
    };
    return kRoutes;
  }

  void otp(const ApiTopic& topic, Message&, Message& reply) { ReplyUploadOTP(*this, topic, reply); }

  void start(const ApiTopic& topic, Message& request, Message& reply) {
    auto params = DecodedBody<parameters::GatewayUpdateParams>(*this, topic, request, reply);
    if (!params) return;
    // Comes before the lookup of the file, so a start that names an unknown upload ends the upload
    // credentials as well.
    helpers::ClearNginxUsers();
    auto path = TakeUpload(*this, topic, reply, params->File, "update file not found");
    if (!path) return;
    // Removes the archive on each return below, after a failed engine step as well as after
    // success.
    UploadCleanup cleanup(*path);

    broadcasts::NotifyGatewayUpdate();
    if (!startUpdate(topic, *path)) {
      broadcasts::NotifyGatewayUpdateStopped();
      PublishError(topic, reply, "server_error", "Could not initiate update process");
      return;
    }
    // A cloud installation is not replaced by its update container and
    // would never publish the end of the update itself.
    if (config::Mode.Cloud()) broadcasts::NotifyGatewayUpdateStopped();
    PublishResponse(topic, reply);
  }

  // Stops at the first step that fails. Progress is published before its step, so the last status
  // names the failing one: a refused create ends with "creating_container". An empty image or
  // container name is the engine helpers' sign of failure.
  bool startUpdate(const ApiTopic& topic, const std::string& archive) {
    PublishProgress(topic, Progress(Json{{"status", "uploading"}}));
    const std::string image = docker::ImportImage(archive);
    if (image.empty()) return false;
    PublishProgress(topic, Progress(Json{{"status", "creating_container"}}));
    const std::string container = gateway::CreateUpdateContainer(image);
    if (container.empty()) return false;
    PublishProgress(topic, Progress(Json{{"status", "starting_update"}}));
    log::Notice("Starting Gateway update.");
    const bool started = docker::StartContainer(container);
    log::Notice("Gateway update initiated.");
    return started;
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> GatewayUpdateService(mqtt_client::Client& client) {
  return std::make_shared<gatewayUpdateService>(client);
}

}  // namespace core::services
