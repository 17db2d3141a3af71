#include "core/lib/mqtt_proxy/mqtt_proxy.h"

#include <memory>
#include <mutex>

#include "core/app/models/db.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_proxy/connection_error.h"
#include "core/lib/mqtt_proxy/forwarder.h"

namespace core::mqtt_proxy {
namespace {

// Lock order: proxyMux before the connection state's lock.
std::mutex proxyMux;
std::unique_ptr<Forwarder> pActiveProxy;  // guarded by proxyMux

}  // namespace

void Start() {
  std::lock_guard lock(proxyMux);
  if (pActiveProxy) {
    log::Notice("ignore 2nd call to mqtt_proxy.Start");
    return;
  }
  SetConnectionErr(Error{kInProgress});
  auto settings = models::FetchMQTTProxyBroker();
  if (!settings.status) {
    log::Notice("Could not fetch MQTT Proxy Broker Settings, not starting Proxy: {}", settings.status.message());
    // No settings is no error; settings that cannot be read are.
    SetConnectionErr(settings.status.message() == models::kRecordNotFound ? Status() : settings.status);
    return;
  }
  if (!settings.record.enabled) {
    log::Notice("mqtt_proxy !settings.Enabled");
    SetConnectionErr(Status());
    return;
  }
  const auto& login = config::Env.MQTT;
  pActiveProxy = std::make_unique<Forwarder>(NewBroker(settings.record),
                                             SourceBroker{mqtt_api::BrokerAddress(), login.Username, login.Password});
}

void Stop() {
  std::lock_guard lock(proxyMux);
  if (!pActiveProxy) {
    log::Notice("ignore 2nd call to mqtt_proxy.Stop");
    return;
  }
  // Under the lock: the next Start must not meet this one's clients.
  pActiveProxy->Stop();
  pActiveProxy.reset();
}

void Restart() {
  Stop();
  Start();
}

}  // namespace core::mqtt_proxy
