#include "core/app/services/service_routes.h"

namespace core::services {

// Builds a "core" request filter from a resource, which may contain slashes, and an action.
std::string CoreRequestFilter(std::string_view resource, std::string_view action) {
  return mqtt_api::RequestTopic("core", resource, action).String();
}

}  // namespace core::services
