/*
 * Switches the installation between slim and standalone mode. Each handler builds the new mode and
 * hands it to one shared step, which writes the mode file, replies and ends the process, in that
 * order and under one lock.
 */
#include "core/app/services/gateway_mode_service.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/app/services/core_service.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/service_routes.h"
#include "core/config/operation_mode.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// The log lines written so far must not be lost with the process.
void endProcess() {
  // _Exit runs no destructors or exit handlers and need not flush open streams, so they are
  // flushed here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Lives outside the class so that several service objects share it.
std::mutex switching;

class gatewayModeService final : public coreService {
 public:
  gatewayModeService(mqtt_client::Client& client, ModeSwitchTarget target)
      : coreService(client), target_(std::move(target)) {
    // Filled in before any request can arrive, so the call in switchMode never meets an empty
    // function.
    if (!target_.exit) target_.exit = endProcess;
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<gatewayModeService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<gatewayModeService>(*this, routes()); }

 private:
  static std::span<const Route<gatewayModeService>> routes() {
    static const Route<gatewayModeService> kRoutes[] = {
        {"enableSlimMode", CoreRequestFilter("cloud_mode", "enable"), &gatewayModeService::enableSlimMode},
        {"disableSlimMode", CoreRequestFilter("cloud_mode", "disable"), &gatewayModeService::disableSlimMode},
    };
    return kRoutes;
  }

  void enableSlimMode(const ApiTopic& topic, Message& request, Message& reply) {
    auto mode = DecodedBody<config::OperationMode>(*this, topic, request, reply);
    if (!mode) return;
    // Replaces whatever mode the body names: "cloud" in the body is still written as "slim".
    mode->Mode = "slim";
    switchMode(topic, reply, *mode);
  }

  void disableSlimMode(const ApiTopic& topic, Message&, Message& reply) {
    switchMode(topic, reply, config::OperationMode{.Mode = "standalone"});
  }

  void switchMode(const ApiTopic& topic, Message& reply, const config::OperationMode& mode) {
    std::lock_guard lock(switching);
    // Returning here keeps the process running in its present mode when the file cannot be
    // written.
    if (Status written = config::WriteOperationMode(mode, target_.root); !written) {
      PublishServerError(topic, reply, "Could not write the operating-mode file", written);
      return;
    }
    PublishResponse(topic, reply);  // returns once the broker client has sent it
    log::Notice("Operating mode switched to {}; exiting.", mode.Mode);
    // The default never returns, so the lock stays held to the end; a function that does return
    // releases it.
    target_.exit();
  }

  ModeSwitchTarget target_;
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> GatewayModeService(mqtt_client::Client& client) {
  return GatewayModeService(client, ModeSwitchTarget{});
}

std::shared_ptr<MQTTServiceMethods> GatewayModeService(mqtt_client::Client& client, ModeSwitchTarget target) {
  return std::make_shared<gatewayModeService>(client, std::move(target));
}

}  // namespace core::services
