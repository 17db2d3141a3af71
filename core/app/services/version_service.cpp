/*
 * Answers two requests about versions from configuration and, outside cloud mode, from the local
 * gateway's services. For the component list, a step before the action asks Bluetooth and field
 * bus in parallel and leaves the results in the request's `Meta`; the action then builds the reply
 * from `Meta` and the configured revisions. In cloud mode that step is not registered, and the
 * missing `Meta` entries are what the action turns into null.
 */
#include "core/app/services/version_service.h"

#include <string>
#include <thread>
#include <vector>

#include "core/app/services/core_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/version.h"
#include "core/config/config.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/fieldbus/fieldbus.h"

namespace core::services {
namespace {

// Keys under which the step before the action hands its results to `ComponentVersions`; both sides
// must use the same ones.
constexpr const char* kBluetoothVersion = "bluetoothVersion";
constexpr const char* kFieldbusVersion = "fieldbusVersion";
constexpr const char* kEthercatVersion = "ethercatVersion";
constexpr const char* kProfinetVersion = "profinetVersion";

// The answered version (when the request succeeded) and the configured
// revision (when set), joined with "-".
std::string joined(const std::string* answered, const std::string& revision) {
  std::vector<std::string> parts;
  if (answered) parts.push_back(*answered);
  if (!revision.empty()) parts.push_back(revision);
  std::string out;
  // "1.4.2" and "a1b2c3" give "1.4.2-a1b2c3"; one part alone gets no dash, and with neither the
  // result is empty. The dash depends on the text so far, so an empty answer before "f00" gives
  // "f00".
  for (const auto& p : parts) out += (out.empty() ? "" : "-") + p;
  return out;
}

std::string fetchBLEVersion() {
  // The empty name stands for the local gateway. A failed request leaves just the configured
  // revision.
  auto answered = ble_api::Via(std::string()).Version();
  return joined(answered ? &*answered : nullptr, config::Env.Versions.Bluetooth);
}

class versionService final : public coreService {
 public:
  explicit versionService(mqtt_client::Client& client) : coreService(client) {
    // Tied to the one action by its route name, so `Version` answers without asking a gateway.
    if (!config::Mode.Cloud()) BeforeAction(fetchMQTTServiceVersions, {"ComponentVersions"});
  }
  void Register() override { SubscribeRoutes<versionService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<versionService>(*this, routes()); }

 private:
  static std::span<const Route<versionService>> routes() {
    // One table for subscribing and unsubscribing, so the two cannot drift apart.
    static const Route<versionService> kRoutes[] = {
        {"Version", CoreRequestFilter("version", "show"), &versionService::Version},
        {"ComponentVersions", CoreRequestFilter("versions", "show"), &versionService::ComponentVersions},
    };
    return kRoutes;
  }

  // Both requests at once; each result is written by its own thread and
  // read after both are joined.
  static bool fetchMQTTServiceVersions(const ApiTopic&, Message& request, Message&) {
    std::string bluetooth;
    fieldbus::Versions fieldbusVersions;
    {
      // The inner block is what makes the results readable: a jthread joins when it is destroyed,
      // at the closing brace.
      std::jthread ble([&] { bluetooth = fetchBLEVersion(); });
      std::jthread bus([&] { fieldbusVersions = fieldbus::Version(); });
    }
    // One error covers all three field-bus versions; on failure, EtherCAT and PROFINET become
    // empty and only the field bus can fall back on a configured revision.
    const bool answered = fieldbusVersions.error.ok();
    request.Meta[kBluetoothVersion] = bluetooth;
    request.Meta[kFieldbusVersion] =
        joined(answered ? &fieldbusVersions.version : nullptr, config::Env.Versions.Fieldbus);
    request.Meta[kEthercatVersion] = answered ? fieldbusVersions.ethercatVersion : std::string();
    request.Meta[kProfinetVersion] = answered ? fieldbusVersions.profinetVersion : std::string();
    // True even if neither service answered, so the reply still goes out.
    return true;
  }

  void Version(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body = {{"version", app::VersionFull()}};
    PublishResponse(topic, reply);
  }

  void ComponentVersions(const ApiTopic& topic, Message& request, Message& reply) {
    // Configured revisions are written even when empty; only gateway entries are dropped. The
    // order of the assignments is the order of the keys in the reply.
    const auto& r = config::Env.Versions;
    auto& body = reply.Body;
    // Outside cloud mode an empty gateway entry is left out; in cloud mode
    // there is none to report and the key stands with null.
    auto gatewayEntry = [&](const char* key, const char* metaKey) {
      // Null means the step before the action did not run; an empty string means it ran and found
      // nothing to report.
      const std::string* value = meta::Get<std::string>(request, metaKey);
      if (!value) {
        body[key] = nullptr;
      } else if (!value->empty()) {
        body[key] = *value;
      }
    };
    body["kyv"] = r.KYV;
    body["core"] = app::VersionFull();
    gatewayEntry("bluetooth", kBluetoothVersion);
    body["webApp"] = r.WebApp;
    body["webServer"] = r.WebServer;
    body["mqttBroker"] = r.MQTTBroker;
    body["database"] = r.Database;
    body["grafana"] = r.Grafana;
    body["victoriaMetrics"] = r.VictoriaMetrics;
    body["telegraf"] = r.Telegraf;
    body["opcua"] = r.OPCUA;
    gatewayEntry("fieldbus", kFieldbusVersion);
    gatewayEntry("ethercat", kEthercatVersion);
    gatewayEntry("profinet", kProfinetVersion);
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> VersionService(mqtt_client::Client& client) {
  return std::make_shared<versionService>(client);
}

}  // namespace core::services
