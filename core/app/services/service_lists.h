#pragma once
// Which API services run in each operating mode, in the order they are
// built and started. The start-up calls the mode's Start...Services in a
// task of its own at every broker connection, so a new set of service
// objects subscribes per connection; the objects of the previous connection
// are dropped without Deregister (their filters' handlers are replaced).
//
// A service joins a mode by adding its constructor to that mode's table in
// service_lists.cpp, at its place in the order.

#include <memory>
#include <vector>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

using ServiceList = std::vector<std::shared_ptr<MQTTServiceMethods>>;
// Builds one service, its hooks registered, for the connection's client.
using ServiceConstructor = std::shared_ptr<MQTTServiceMethods> (*)(mqtt_client::Client& client);

ServiceList standaloneServices(mqtt_client::Client& client);
ServiceList slimServices(mqtt_client::Client& client);
ServiceList cloudServices(mqtt_client::Client& client);

void StartStandaloneServices(mqtt_client::Client& client);
void StartSlimServices(mqtt_client::Client& client);
void StartCloudServices(mqtt_client::Client& client);

// Logs "Starting services...", starts each service in list order, then logs
// "Services started.". A service that fails to subscribe logs it itself.
void startServices(const ServiceList& services);

// Logs "Services stopped."; subscriptions end with the connection.
void StopServices();

}  // namespace core::services
