/*
 * Serves certificates/renew by swapping the certificate files while a container writes new ones.
 * The request publishes two progress messages, hands the blocking work to a lane shared by the
 * whole process, and turns the outcome into a reply. renewHere works in a fixed order: move the
 * files aside, start the manager, poll for the new files, then discard or restore the copies.
 * After a success the reply goes out first, and the restarts follow on the same lane.
 */
#include "core/app/services/certificates_service.h"

#include <array>
#include <mutex>

#include "core/app/helpers/try_delayed.h"
#include "core/app/services/certificate_files.h"
#include "core/app/services/core_service.h"
#include "core/app/services/service_routes.h"
#include "core/lib/docker/docker.h"
#include "shared/mqtt_client/call_lane.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;

// Restarted after a renewal, in this order.
constexpr std::array<const char*, 2> kRestartServices = {"morvale_kyv_opcua_1", "morvale_kyv_reverse-proxy_1"};
constexpr const char* kManager = "morvale_kyv_manager_1";

// Of the files, on whichever thread runs the renewal.
std::mutex renewing;

// Past the engine's own time-outs for a start or the restarts, with a margin.
constexpr auto kDockerLimit = std::chrono::minutes(2);

// One renewal at a time, a few more waiting their turn.
mqtt_client::CallLane& renewalLane() {
  static mqtt_client::CallLane lane(1, 4, 4);
  return lane;
}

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
    PublishProgress(topic, Progress(Json{{"status", "removing_certificates"}}));
    PublishProgress(topic, Progress(Json{{"status", "generating_certificates"}}));
    // The renewal waits minutes for the manager: on the renewal's own thread
    // while the request waits.
    const auto limit = renewal_.checks * renewal_.pause + kDockerLimit;
    // The lambda holds its own copy of the settings, so the work on the other thread does not
    // reach into the service object.
    auto renewed = renewalLane().Run(limit, [renewal = renewal_] { return renewHere(renewal); });
    if (renewed.refusal == mqtt_client::CallRefusal::kBusy) return PublishServerError(topic, reply, Status(Error{kBusyError}));
    if (renewed.value == Renewed::kNoManager) return PublishServerError(topic, reply, "Could not start manager service.");
    // Any outcome other than kDone ends here, so the success reply and the restarts need a
    // completed renewal.
    if (renewed.value != Renewed::kDone) return PublishServerError(topic, reply, "Could not renew certificate files.");
    // Must precede the restarts, so that the answer is out before the reverse proxy goes down.
    PublishResponse(topic, reply);
    (void)renewalLane().Run(kDockerLimit, [] {
      for (const char* service : kRestartServices) docker::RestartContainer(service);
      return true;
    });
  }

  enum class Renewed { kDone, kNoManager, kNoFiles };

  static Renewed renewHere(const CertificateRenewal& renewal) {
    const std::lock_guard lock(renewing);
    const fs::path folder = renewal.root / kCertsFolder;
    SetAside current(folder);
    // Must happen before the manager starts: the check below looks only for existence, so old
    // files still in place would pass as new ones.
    for (const char* name : kCertificates) current.Move(name);
    if (!docker::StartContainer(kManager)) {
      current.Restore();
      return Renewed::kNoManager;
    }
    if (!helpers::TryDelayed(renewal.checks, renewal.pause, [&] { return CertificatesPresent(folder); }).ok()) {
      // Puts back only what was moved. If there was no nginx.crt before, one that the manager
      // wrote stays.
      current.Restore();
      return Renewed::kNoFiles;
    }
    current.Discard();
    return Renewed::kDone;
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
