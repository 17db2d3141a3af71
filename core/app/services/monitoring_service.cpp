/*
 * Answers two requests, one for the address of the statistics dashboard and one for the current
 * time. Register subscribes the route table, and a request reaches its method only after the
 * authentication hook has let it pass. Each method fills the prepared reply and publishes it
 * itself. When no dashboard record is found, the reply goes out first and the generation is left
 * to a background task.
 */
#include "core/app/services/monitoring_service.h"

#include <chrono>

#include "core/app/helpers/timestamp.h"
#include "core/app/models/dashboards.h"
#include "core/app/models/graph.h"
#include "core/app/services/core_service.h"
#include "core/app/services/service_routes.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// The statistics dashboard opens on the collector's own host.
constexpr const char* kServerVariable = "&var-server=kyv_telegraf";

class monitoringService final : public coreService {
 public:
  // Listed without action names, so the hook runs before both routes and before a route added
  // later.
  explicit monitoringService(mqtt_client::Client& client) : coreService(client) { BeforeAction(authenticate()); }
  void Register() override { SubscribeRoutes<monitoringService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<monitoringService>(*this, routes()); }

 private:
  // One table for Register and Deregister, so that what is unsubscribed is what was subscribed.
  static std::span<const Route<monitoringService>> routes() {
    static const Route<monitoringService> kRoutes[] = {
        {"telegrafDashboard", CoreRequestFilter("monitoring/stats_dashboard", "show"),
         &monitoringService::telegrafDashboard},
        {"gatewayTime", CoreRequestFilter("monitoring/gateway_time", "show"), &monitoringService::gatewayTime},
    };
    return kRoutes;
  }

  void telegrafDashboard(const ApiTopic& topic, Message&, Message& reply) {
    auto graph = models::FindStatsGraph();
    if (!graph) {
      // Replies before posting, so the asker does not wait for the generation. The task captures
      // nothing and may outlive this request.
      PublishError(topic, reply, "not_found", "telegraf dashboard does not exist yet");
      // The generation checks for a record again, so overlapping requests make one.
      bool posted = Client().ControlTasks().Post(
          [] { (void)models::GenerateStatsDashboard(*models::InstalledDashboards()); });
      // The asker already has its answer, so a refused task is only logged; the next request that
      // finds no record posts again.
      if (!posted) log::Warning("Could not start the generation of the KYV stats dashboard");
      return;
    }
    reply.Body = Json{{"url", graph->url + kServerVariable}};
    PublishResponse(topic, reply);
  }

  void gatewayTime(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body = Json{{"gatewayTime", helpers::RFC3339NanoDate(std::chrono::system_clock::now())}};
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> MonitoringService(mqtt_client::Client& client) {
  return std::make_shared<monitoringService>(client);
}

}  // namespace core::services
