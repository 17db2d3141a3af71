/*
 * Serves three requests on a tool's topics by passing each to the broadcasts, the dashboard models
 * or the tool's relay gateway. The before-actions registered in the constructor come ahead of the
 * handlers, which check nothing about the user or the tool themselves. What the handlers share is
 * the tool kept in the request's meta under kTool, read through toolOf.
 */
#include "core/app/services/tools_service.h"

#include "core/app/broadcasts/device_state.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/dashboards.h"
#include "core/app/models/graph.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/device_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/lib/ble_api/ble_api.h"

namespace core::services {
namespace {

class toolsService final : public deviceService {
 public:
  explicit toolsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    BeforeAction(findTool());
    BeforeAction(authorizeDevice(meta::kTool));
  }
  void Register() override { SubscribeRoutes<toolsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<toolsService>(*this, routes()); }

 private:
  // Register and Deregister both walk this one table, so what was subscribed is also what gets
  // unsubscribed. The vector is static because the returned span only points into it.
  static std::span<const Route<toolsService>> routes() {
    static const std::vector<Route<toolsService>> kRoutes = {
        {"remove", CoreRequestFilter("tools/+", "remove"), &toolsService::remove},
        {"graph", CoreRequestFilter("tools/+/graph", "show"), &toolsService::graph},
        {"firmwareUpdate", CoreRequestFilter("tools/+", "firmware_update"), &toolsService::firmwareUpdate},
    };
    return kRoutes;
  }

  // Dereferences without a check, so it may be called only where a tool is already in the
  // request's meta.
  static const models::Tool& toolOf(Message& request) { return *meta::Get<models::Tool>(request, meta::kTool); }

  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    broadcasts::RemoveTool(toolOf(request).macAddress);
    PublishResponse(topic, reply);
  }

  void graph(const ApiTopic& topic, Message& request, Message& reply) {
    // Goes out before the generation starts, so the client has a sign of progress while it waits
    // for the reply.
    publishStatus(topic, "generating_dashboard");
    const auto dashboards = models::InstalledDashboards();
    auto row = models::RegenerateToolGraph(*dashboards, toolOf(request).macAddress, true);
    if (!row) return PublishError(topic, reply, "server_error", "Could not generate dashboard");
    reply.Body["url"] = row->url;
    PublishResponse(topic, reply);
  }

  void firmwareUpdate(const ApiTopic& topic, Message& request, Message& reply) {
    const std::string tool = toolOf(request).macAddress;
    // Looked up once, so the update and the call inside the lambda use the same gateway.
    const auto gateway = data_store::RelayGateway(tool);
    updateFirmware(topic, request, reply, DeviceKind::kTool, tool, gateway, [&](std::string image) {
      return ble_api::Via(gateway).UpdateToolFirmware(tool, std::move(image), forwardProgress(topic));
    });
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ToolsService(mqtt_client::Client& client) {
  return std::make_shared<toolsService>(client);
}

}  // namespace core::services
