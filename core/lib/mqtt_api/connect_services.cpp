/*
 * Holds the process-wide broker address and client pointer, and opens connections with fixed
 * timing and task limits. SetBrokerAddress has to come before ConnectServices, which reads the
 * address once per call. ConnectServices does not set the shared pointer itself: SetClient does,
 * and the caller keeps ownership of the client.
 */
#include "core/lib/mqtt_api/connect_services.h"

#include <atomic>
#include <mutex>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/request.h"

namespace core::mqtt_api {
namespace {

std::mutex addressMu;
std::string address;
// Atomic, so Client() takes no lock; it does not keep the client alive.
std::atomic<mqtt_client::Client*> shared{nullptr};

}  // namespace

std::string WithScheme(const std::string& a) { return a.find("://") == std::string::npos ? "tcp://" + a : a; }

void SetBrokerAddress(const std::string& a) {
  std::lock_guard lock(addressMu);
  address = WithScheme(a);
}

std::string BrokerAddress() {
  std::lock_guard lock(addressMu);
  return address;
}

mqtt_client::Client* Client() { return shared.load(); }

// The pointer is stored before the renewal, so anything that reads Client() from then on gets the
// new client. Null only clears it.
void SetClient(mqtt_client::Client* client) {
  shared.store(client);
  if (client) RenewRequestSubscriptions();
}

std::unique_ptr<mqtt_client::Client> ConnectServices(const std::string& clientId, const std::string& username,
                                                     const std::string& password,
                                                     mqtt_client::ConnectedHandler connected,
                                                     mqtt_client::ConnectionLostHandler lost,
                                                     std::function<bool()> giveUp,
                                                     std::optional<mqtt_client::LastWill> will) {
  // giveUp is copied into the options, not moved, because it is asked again after a failed
  // attempt.
  mqtt_client::ClientOptions options{
      .address = BrokerAddress(),
      .clientId = clientId,
      .username = username,
      .password = password,
      .keepAlive = std::chrono::seconds(30),
      .connectTimeout = std::chrono::seconds(30),
      .minReconnect = std::chrono::seconds(1),
      .maxReconnect = std::chrono::minutes(10),
      .maxTasks = kMaxRequestTasks,
      .taskWaits = mqtt_client::TaskPool::Waits::kSuspend,
      .giveUp = giveUp,
      .will = std::move(will),
  };
  auto client = mqtt_client::Client::Connect(std::move(options), std::move(connected), std::move(lost));
  if (!client) {
    // The first test matters because calling an empty std::function throws. An attempt that was
    // given up ends without a CRITICAL line.
    if (giveUp && giveUp()) return nullptr;
    log::Critical("Could not connect to MQTT: {}", client.message());
    return nullptr;
  }
  return std::move(client.value());
}

}  // namespace core::mqtt_api
