#include "core/app/services/certificates_service.h"

#include <array>
#include <mutex>

#include "core/app/helpers/try_delayed.h"
#include "core/app/services/certificate_files.h"
#include "core/app/services/core_service.h"
#include "core/app/services/service_routes.h"
#include "core/lib/docker/docker.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;

// Restarted after a renewal, in this order.
constexpr std::array<const char*, 2> kRestartServices = {"morvale_kyv_opcua_1", "morvale_kyv_reverse-proxy_1"};
constexpr const char* kManager = "morvale_kyv_manager_1";

std::mutex renewing;

class certificatesService final : public coreService {
 public:
  certificatesService(mqtt_client::Client& client, CertificateRenewal renewal)
      : coreService(client), renewal_(std::move(renewal)) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<certificatesService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<certificatesService>(*this, routes()); }

 private:
  static std::span<const Route<certificatesService>> routes() {
    static const Route<certificatesService> kRoutes[] = {
        {"renew", CoreRequestFilter("certificates", "renew"), &certificatesService::renew},
    };
    return kRoutes;
  }

  void renew(const ApiTopic& topic, Message&, Message& reply) {
    // The renewal's lock is held across its pauses: they keep the thread.
    const mqtt_client::TaskPool::KeepThread keep;
    const mqtt_client::TaskPool::ThreadLockGuard lock(renewing);
    const fs::path folder = renewal_.root / kCertsFolder;
    PublishProgress(topic, Progress(Json{{"status", "removing_certificates"}}));
    SetAside current(folder);
    for (const char* name : kCertificates) current.Move(name);
    PublishProgress(topic, Progress(Json{{"status", "generating_certificates"}}));
    if (!docker::StartContainer(kManager)) {
      current.Restore();
      PublishServerError(topic, reply, "Could not start manager service.");
      return;
    }
    if (!certificatesPresent(folder)) {
      current.Restore();
      PublishServerError(topic, reply, "Could not renew certificate files.");
      return;
    }
    current.Discard();
    PublishResponse(topic, reply);
    for (const char* service : kRestartServices) docker::RestartContainer(service);
  }

  bool certificatesPresent(const fs::path& folder) const {
    return helpers::TryDelayed(renewal_.checks, renewal_.pause, [&] { return CertificatesPresent(folder); }).ok();
  }

  const CertificateRenewal renewal_;
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> CertificatesService(mqtt_client::Client& client) {
  return CertificatesService(client, CertificateRenewal{});
}

std::shared_ptr<MQTTServiceMethods> CertificatesService(mqtt_client::Client& client, CertificateRenewal renewal) {
  return std::make_shared<certificatesService>(client, std::move(renewal));
}

}  // namespace core::services
