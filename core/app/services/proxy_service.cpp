/*
 * Tells a client whether a coupler identifier is registered. A single route takes the identifier
 * from the topic, asks the registry and publishes the answer itself, leaving the request and the
 * prepared reply unused.
 */
#include "core/app/services/proxy_service.h"

#include "core/app/models/site.h"
#include "core/app/services/core_service.h"
#include "core/app/services/service_routes.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

class proxyService final : public coreService {
 public:
  // No hooks: the question needs no session.
  explicit proxyService(mqtt_client::Client& client) : coreService(client) {}

  void Register() override { SubscribeRoutes<proxyService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<proxyService>(*this, routes()); }

 private:
  using Self = proxyService;

  static std::span<const Route<Self>> routes() {
    static const Route<Self> kRoutes[] = {
        {"verifyFieldbusCoupler", CoreRequestFilter("fieldbus_couplers/+", "verify"), &Self::verifyFieldbusCoupler},
    };
    return kRoutes;
  }

  // The identifier exactly as received: the registry compares case-sensitively.
  void verifyFieldbusCoupler(const ApiTopic& topic, Message&, Message&) {
    // Index 1 is the level matched by the + of the route, right after fieldbus_couplers. A shorter
    // resource gives an empty identifier, which is looked up like any other.
    const std::string coupler = topic.Resource.size() > 1 ? topic.Resource[1] : std::string();
    auto registered = models::FieldbusCouplerRegistered(coupler);
    if (!registered) log::Warning("Could not lookup fieldbus couplers {}", registered.message());
    // The result is tested before its value is read, so a failed lookup still publishes an answer
    // after the warning.
    Publish(topic.ToResponse(false), JBool(registered && *registered));
    log::Info("Finished request with raw data.");
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ProxyService(mqtt_client::Client& client) {
  return std::make_shared<proxyService>(client);
}

}  // namespace core::services
