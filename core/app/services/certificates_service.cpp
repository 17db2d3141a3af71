#include "core/app/services/certificates_service.h"

#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/app/helpers/files.h"
#include "core/app/helpers/try_delayed.h"
#include "core/app/services/core_service.h"
#include "core/app/services/service_routes.h"
#include "core/lib/docker/docker.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCertsFolder = "vol/certs";
// Removed (moved aside) and then watched, in this order.
constexpr std::array<const char*, 3> kCertificates = {"public/rootCA.crt", "nginx.crt", "public/opc_ua_self.crt"};
// Restarted after a renewal, in this order.
constexpr std::array<const char*, 2> kRestartServices = {"morvale_kyv_opcua_1", "morvale_kyv_reverse-proxy_1"};
constexpr const char* kManager = "morvale_kyv_manager_1";
constexpr const char* kAsideSuffix = ".previous";

std::mutex renewing;

// The current files, moved aside for the time of one renewal.
class SetAside {
 public:
  explicit SetAside(fs::path folder) : folder_(std::move(folder)) {}

  void Move(const std::string& name) {
    const fs::path file = folder_ / name;
    std::error_code error;
    fs::rename(file, aside(file), error);
    if (error) {
      log::Warning("Could not remove certificate: {}: {}", file.string(), error.message());
      return;
    }
    moved_.push_back(file);
  }
  // Puts the old files back over whatever the manager left.
  void Restore() {
    for (const auto& file : moved_) {
      std::error_code error;
      fs::rename(aside(file), file, error);
      if (error) log::Error("Could not restore certificate {}: {}", file.string(), error.message());
    }
    moved_.clear();
  }
  void Discard() {
    for (const auto& file : moved_) {
      std::error_code error;
      fs::remove(aside(file), error);
    }
    moved_.clear();
  }

 private:
  static fs::path aside(const fs::path& file) { return file.string() + kAsideSuffix; }

  fs::path folder_;
  std::vector<fs::path> moved_;
};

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
    std::lock_guard lock(renewing);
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
    return helpers::TryDelayed(renewal_.checks, renewal_.pause, [&]() -> Status {
             for (const char* name : kCertificates) {
               if (!helpers::FileExists((folder / name).string())) {
                 return Error{std::string("certificate file pending: ") + name};
               }
             }
             return {};
           })
        .ok();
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
