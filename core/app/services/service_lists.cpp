/*
 * Turns one table of constructors per operating mode into live services and starts them. A
 * Start...Services call first has its list function run the constructors in table order, all with
 * the same client, and only then hands the finished list to startServices, so the whole set exists
 * before the first one subscribes. Nothing here keeps the list afterwards: each call builds fresh
 * objects, and the file's only lasting state is the constant tables. Those are vectors filled
 * during static initialization, so the list functions belong after main has begun.
 */
#include "core/app/services/service_lists.h"

#include <span>

#include "core/app/services/authentication_service.h"
#include "core/app/services/certificates_service.h"
#include "core/app/services/cloud_settings_service.h"
#include "core/app/services/data_viewer_service.h"
#include "core/app/services/factories_service.h"
#include "core/app/services/factory_images_service.h"
#include "core/app/services/fieldbus_couplers_service.h"
#include "core/app/services/gas_springs_service.h"
#include "core/app/services/gateway_mode_service.h"
#include "core/app/services/gateway_settings_service.h"
#include "core/app/services/gateway_update_service.h"
#include "core/app/services/gateways_service.h"
#include "core/app/services/locations_service.h"
#include "core/app/services/monitoring_service.h"
#include "core/app/services/opcua_service.h"
#include "core/app/services/press_mode_settings_service.h"
#include "core/app/services/proxy_service.h"
#include "core/app/services/remote_update_service.h"
#include "core/app/services/sensor_configs_service.h"
#include "core/app/services/sensors_service.h"
#include "core/app/services/setup_service.h"
#include "core/app/services/tool_configs_service.h"
#include "core/app/services/tool_coordinates_service.h"
#include "core/app/services/tool_images_service.h"
#include "core/app/services/tool_sensors_service.h"
#include "core/app/services/tools_service.h"
#include "core/app/services/unassigned_sensors_service.h"
#include "core/app/services/users_service.h"
#include "core/app/services/version_service.h"
#include "core/app/services/virtual_tools_service.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// Slim runs these; standalone runs them too, first. Order: version, setup,
// users, authentication, toolSensors, gatewayUpdate, opcua, monitoring,
// certificates, gatewayMode, gatewaySettings, dataViewer.
const std::vector<ServiceConstructor> kSlim = {VersionService, SetupService, UsersService, AuthenticationService,
                                               ToolSensorsService, GatewayUpdateService, OPCUAService,
                                               MonitoringService, CertificatesService, GatewayModeService,
                                               GatewaySettingsService, DataViewerService};

// Standalone's own, after the slim ones. Order: tools, toolConfigs,
// toolImages, toolCoordinates, sensors, sensorConfigs, sensorGasSprings,
// unassignedSensors, gasSprings, pressModeSettings, cloudSettings.
const std::vector<ServiceConstructor> kStandaloneAfterSlim = {ToolsService, ToolConfigsService, ToolImagesService,
                                                              ToolCoordinatesService, SensorsService,
                                                              SensorConfigsService, SensorGasSpringsService,
                                                              UnassignedSensorsService, GasSpringsService,
                                                              PressModeSettingsService, CloudSettingsService};

// Cloud, in an order of its own: version, setup, pressModeSettings,
// cloudSettings, users, authentication, toolSensors, monitoring,
// certificates, dataViewer, remoteUpdate, gatewayUpdate, opcua, tools,
// toolConfigs, toolImages, toolCoordinates, sensors, sensorConfigs,
// sensorGasSprings, unassignedSensors, gasSprings, factories, factoryImages,
// locations, gateways, fieldbusCouplers, virtualTools, proxy.
const std::vector<ServiceConstructor> kCloud = {VersionService, SetupService, PressModeSettingsService,
                                                CloudSettingsService, UsersService, AuthenticationService,
                                                ToolSensorsService, MonitoringService, CertificatesService,
                                                DataViewerService, RemoteUpdateService, GatewayUpdateService,
                                                OPCUAService, ToolsService, ToolConfigsService, ToolImagesService,
                                                ToolCoordinatesService, SensorsService, SensorConfigsService,
                                                SensorGasSpringsService, UnassignedSensorsService, GasSpringsService,
                                                FactoriesService, FactoryImagesService, LocationsService,
                                                GatewaysService, FieldbusCouplersService, VirtualToolsService,
                                                ProxyService};

// Appends rather than replaces, which is what lets a mode be put together from several tables.
// Each constructor is called exactly once per pass, so a constructor entered twice would yield two
// separate service objects in the list.
void build(ServiceList& list, std::span<const ServiceConstructor> table, mqtt_client::Client& client) {
  for (auto make : table) list.push_back(make(client));
}

}  // namespace

// Joins two tables, so the 12 slim services come first and the 11 standalone ones follow, 23 in
// all. A constructor added to kSlim therefore runs in standalone mode too and must not be repeated
// in the second table.
ServiceList standaloneServices(mqtt_client::Client& client) {
  ServiceList list;
  build(list, kSlim, client);
  // Has to come after the slim pass, because position in the list is start order.
  build(list, kStandaloneAfterSlim, client);
  return list;
}

ServiceList slimServices(mqtt_client::Client& client) {
  ServiceList list;
  build(list, kSlim, client);
  return list;
}

// Uses one table of 29 instead of building on kSlim, since its order differs and it leaves out
// GatewayModeService and GatewaySettingsService. A service meant for every mode therefore has to
// be added to both kSlim and kCloud.
ServiceList cloudServices(mqtt_client::Client& client) {
  ServiceList list;
  build(list, kCloud, client);
  return list;
}

// The list is a temporary that lives until startServices returns and then drops its references.
// From there on a service lives only through what its subscriptions hold, the handlers kept by the
// client.
void StartStandaloneServices(mqtt_client::Client& client) { startServices(standaloneServices(client)); }
void StartSlimServices(mqtt_client::Client& client) { startServices(slimServices(client)); }
void StartCloudServices(mqtt_client::Client& client) { startServices(cloudServices(client)); }

// Goes through the list once, on the caller's thread, and returns nothing, so a caller can't tell
// from it whether each service subscribed. An empty list still logs both lines.
void startServices(const ServiceList& services) {
  log::Info("Starting services...");
  // Dereferences without a null check, so a constructor must return a real object.
  for (const auto& s : services) Start(*s);
  log::Info("Services started.");
}

void StopServices() { log::Info("Services stopped."); }

}  // namespace core::services
