/*
 * Lists, takes in and hands out firmware files over MQTT, on top of the firmware store and the
 * shared upload helpers. The hooks name no routes, so authentication and authorization cover all
 * of them. Uploading takes two requests: otp hands out a credential for sending the file, then
 * upload names the file that arrived and loads it into the store. A download finds the file by
 * hardware version and returns one piece of it with the metadata.
 */
#include "core/app/services/remote_update_service.h"

#include "core/app/helpers/base64.h"
#include "core/app/helpers/nginx_users.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/upload_otp.h"
#include "core/app/services/uploaded_file.h"
#include "core/lib/firmware/firmware.h"

namespace core::services {
namespace {

Json metadataJson(const firmware::Metadata& m) {
  return {{"VersionSoftware", m.VersionSoftware}, {"VersionHardware", m.VersionHardware}, {"SHA256SUM", m.SHA256SUM}};
}

class remoteUpdateService final : public coreService {
 public:
  explicit remoteUpdateService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<remoteUpdateService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<remoteUpdateService>(*this, routes()); }

 private:
  static std::span<const Route<remoteUpdateService>> routes() {
    static const Route<remoteUpdateService> kRoutes[] = {
        {"index", CoreRequestFilter("remote_update", "show"), &remoteUpdateService::index},
        {"otp", CoreRequestFilter("remote_update", "otp"), &remoteUpdateService::otp},
        {"upload", CoreRequestFilter("remote_update", "upload"), &remoteUpdateService::upload},
        {"download", CoreRequestFilter("remote_update", "download"), &remoteUpdateService::download},
    };
    return kRoutes;
  }

  void index(const ApiTopic& topic, Message&, Message& reply) {
    // Starts as null, so an empty store is answered with null and not with an empty array. The
    // first push_back turns it into an array.
    Json updates = nullptr;
    for (const auto& m : firmware::List()) updates.push_back(metadataJson(m));
    reply.Body["remoteUpdates"] = std::move(updates);
    PublishResponse(topic, reply);
  }

  void otp(const ApiTopic& topic, Message&, Message& reply) { ReplyUploadOTP(*this, topic, reply); }

  void upload(const ApiTopic& topic, Message& request, Message& reply) {
    auto params = DecodedBody<parameters::RemoteUpdateParams>(*this, topic, request, reply);
    // The helper has already replied when it returns nothing. The same holds for TakeUpload below.
    if (!params) return;
    // Upload credentials end here even if the named file then turns out to be missing. A body that
    // does not decode returns earlier and leaves them in place.
    helpers::ClearNginxUsers();
    auto path = TakeUpload(*this, topic, reply, params->File, "update file not found");
    if (!path) return;
    // Set up before loading, so the uploaded file is removed on success and when the store refuses
    // it.
    UploadCleanup cleanup(*path);
    if (Status loaded = firmware::Load(*path); !loaded) return PublishServerError(topic, reply, loaded);
    PublishResponse(topic, reply);
  }

  void download(const ApiTopic& topic, Message& request, Message& reply) {
    auto params = DecodedBody<parameters::RemoteDownloadParams>(*this, topic, request, reply);
    if (!params) return;
    if (params->VersionHardware.empty())
      return PublishError(topic, reply, "bad_request", "Parameter 'VersionHardware' is missing");
    // Zero passes and yields an empty piece. A negative Offset is not refused: -4 with Length 5
    // returns the first five bytes.
    if (params->Length < 0) return PublishError(topic, reply, "bad_request", "Parameter 'Length' must not be negative");
    firmware::Stored stored = firmware::Find(params->VersionHardware);
    if (stored.path.empty())
      return PublishError(topic, reply, "not_found", "Could not find firmware for Hardware " + params->VersionHardware);
    auto piece = firmware::Chunk(stored.path, params->Offset, params->Length);
    if (!piece)
      return PublishServerError(topic, reply, "Could not read firmware file", piece.status());
    // Offset repeats the request, while Length is the number of bytes read, before Base64. A
    // client moves on by adding Length to its offset.
    reply.Body = {{"Chunk", helpers::Base64Encode(*piece)}, {"Offset", params->Offset}, {"Length", piece->size()}};
    // Has to follow the assignment above, which replaces the whole body and would drop the
    // metadata.
    reply.Body.update(metadataJson(stored.metadata));
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> RemoteUpdateService(mqtt_client::Client& client) {
  return std::make_shared<remoteUpdateService>(client);
}

}  // namespace core::services
