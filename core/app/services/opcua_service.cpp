/*
 * Carries out trust-list uploads and field-bus application switches as routes of one service,
 * whose hooks check the user before an action runs. An upload goes through decoding, name checks,
 * taking the file and adding it to the list, and each step that fails ends the request with its
 * reply. An application change is validated first, then run on a lane that all instances share,
 * while the request waits for its result.
 */
#include "core/app/services/opcua_service.h"

#include <mutex>

#include "core/app/helpers/nginx_users.h"
#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/trust_list.h"
#include "core/app/services/upload_otp.h"
#include "core/app/services/uploaded_file.h"
#include "core/lib/fieldbus/fieldbus.h"
#include "shared/mqtt_client/call_lane.h"

namespace core::services {
namespace {

// Held for one whole switch (up to the field-bus service's 3 s); a leaf.
std::mutex switchMutex;

// Past the field-bus request's own time-outs, with a margin.
constexpr auto kSwitchLimit = std::chrono::minutes(1);

// Static, not a member: services are built anew at every connection, and switches must stay in one
// line across all of them.
mqtt_client::CallLane& switchLane() {
  static mqtt_client::CallLane lane(1, 4, 4);
  return lane;
}

// The body's `app` in its text form; "" (no valid name) when it has none.
std::string appText(const Json& body) {
  if (!body.is_object() || !body.contains("app")) return {};
  const Json& app = body["app"];
  // A value of another type becomes its JSON text, so 5 is checked as "5" and refused as an
  // unknown name, not as a blank one. Invalid UTF-8 is replaced because dump would throw on it by
  // default.
  return app.is_string() ? app.get<std::string>() : app.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class opcuaService final : public coreService {
 public:
  explicit opcuaService(mqtt_client::Client& client) : coreService(client) {
    // Hooks run in the order they are added, so authorize sees only requests that authenticate let
    // through.
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<opcuaService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<opcuaService>(*this, routes()); }

 private:
  static std::span<const Route<opcuaService>> routes() {
    // One table for both Register and Deregister, so the filters subscribed and unsubscribed
    // cannot drift apart.
    static const Route<opcuaService> kRoutes[] = {
        {"otp", CoreRequestFilter("opcua/trustlist", "otp"), &opcuaService::otp},
        {"updateTrustlist", CoreRequestFilter("opcua/trustlist", "update"), &opcuaService::updateTrustlist},
        {"showApp", CoreRequestFilter("fieldbus/app", "show"), &opcuaService::showApp},
        {"updateApp", CoreRequestFilter("fieldbus/app", "update"), &opcuaService::updateApp},
    };
    return kRoutes;
  }

  void otp(const ApiTopic& topic, Message&, Message& reply) { ReplyUploadOTP(*this, topic, reply); }

  void updateTrustlist(const ApiTopic& topic, Message& request, Message& reply) {
    auto params = DecodedBody<parameters::TrustlistUpdateParams>(*this, topic, request, reply);
    if (!params) return;
    // Ends the upload credential before the names are checked, so a refused name uses it up as
    // well.
    helpers::ClearNginxUsers();
    if (params->File.empty()) return PublishError(topic, reply, "bad_request", "file path is invalid");
    const std::string entry = TrustListPath(params->OriginalFilename);
    // Refused before TakeUpload, so a bad name leaves the uploaded file where it is.
    if (entry.empty()) return PublishError(topic, reply, "bad_request", "file name is invalid");
    auto path = TakeUpload(*this, topic, reply, params->File, "trustlist file not found");
    if (!path) return;
    // From here on the upload is removed on every way out, whether or not the certificate was
    // added.
    UploadCleanup cleanup(*path);

    TrustListOutcome added = AddToTrustList(*path, entry);
    switch (added.kind) {
      case TrustListOutcome::Kind::kAdded:
        return PublishResponse(topic, reply);
      case TrustListOutcome::Kind::kNotACertificate:
        return PublishError(topic, reply, "bad_request", "file is not a DER X.509 certificate");
      case TrustListOutcome::Kind::kWriteFailed:
        break;
    }
    PublishServerError(topic, reply, "Could not write certificate", Error{added.error});
  }

  void showApp(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body["app"] = fieldbus::GetAppName();
    PublishResponse(topic, reply);
  }

  void updateApp(const ApiTopic& topic, Message& request, Message& reply) {
    const fieldbus::App wanted{appText(request.Body)};
    if (auto errors = wanted.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    // The switch and its field-bus request on the switch's own thread, one
    // at a time, while the request waits.
    auto switched = switchLane().Run(kSwitchLimit, [name = wanted.name] { return switchHere(name); });
    // No value means that the lane gave no result; a switch that ran and failed has one, and is
    // handled next.
    if (!switched.value) return PublishServerError(topic, reply, Status(Error{kBusyError}));
    if (!*switched.value) return PublishServerError(topic, reply, *switched.value);
    PublishResponse(topic, reply);
  }

  // Switches to `name` unless it runs already; the old name is kept when the
  // field bus refuses.
  static Status switchHere(const std::string& name) {
    const std::lock_guard lock(switchMutex);
    // Read under the lock, as this name decides whether there is anything to do and is also the
    // one to restore.
    const std::string current = fieldbus::GetAppName();
    if (name == current) return {};
    Status switched = fieldbus::SwitchApp(name);
    // The result is dropped on purpose: the caller should learn why the switch failed, not how the
    // restoring went.
    if (!switched) (void)fieldbus::WriteAppFile(current);
    return switched;
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> OPCUAService(mqtt_client::Client& client) {
  return std::make_shared<opcuaService>(client);
}

}  // namespace core::services
