#pragma once
// A service's request topics as a table: each row names the action, its
// topic filter and the member function that runs it. Register and
// Deregister of a service walk the same table. The actions hold the service
// by reference; the client's handlers keep it alive (see mqtt_service.h).

#include <span>
#include <string>

#include "core/app/services/mqtt_service.h"

namespace core::services {

template <typename S>
struct Route {
  ActionIdentifier name;
  std::string filter;
  void (S::*run)(const ApiTopic& topic, Message& request, Message& reply);
};

template <typename S>
void SubscribeRoutes(S& service, std::span<const Route<S>> routes) {
  for (const auto& r : routes) {
    service.Subscribe(r.filter, {r.name, [&service, run = r.run](const ApiTopic& t, Message& request, Message& reply) {
                                   (service.*run)(t, request, reply);
                                 }});
  }
}

template <typename S>
void UnsubscribeRoutes(S& service, std::span<const Route<S>> routes) {
  for (const auto& r : routes) service.Unsubscribe(r.filter);
}

// "+/+/req/core/<resource>/<action>".
std::string CoreRequestFilter(std::string_view resource, std::string_view action);

}  // namespace core::services
