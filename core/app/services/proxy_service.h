#pragma once
// The coupler check of a cloud installation: `vellit` asks on
// <client>/<request>/req/core/fieldbus_couplers/<coupler>/verify whether a
// coupler identifier is registered before it admits the coupler. Any client
// may ask, without a session; the reply is the bare JSON `true` or `false`
// (no envelope). A failed lookup answers `false`, so a database outage
// refuses couplers rather than admitting them. Stateless; every question
// costs one count query.

#include <memory>
#include <string>

#include "core/app/services/mqtt_service_methods.h"
#include "core/lib/mqtt_api/publishable.h"

namespace core::services {

// A boolean reply: exactly "true" or "false".
struct JBool final : mqtt_api::Publishable {
  bool value = false;
  explicit JBool(bool v) : value(v) {}
  Result<std::string> ToJson() const override { return std::string(value ? "true" : "false"); }
};

std::shared_ptr<MQTTServiceMethods> ProxyService(mqtt_client::Client& client);

}  // namespace core::services
