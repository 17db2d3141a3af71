#pragma once
// Renewal of the installation's certificates (every operating mode, right
// certificates/renew). core does not make certificates: it moves the
// current files aside, has the Docker engine start the manager container,
// which writes new ones, and waits until all of them exist; then it replies
// and has the engine restart the OPC UA server and the reverse proxy, which
// read the new files as they start. When the manager container does not
// start or the files stay incomplete, the files moved aside are put back.
//
// Renewals are serialised process-wide: a second request waits for the
// first to end before it starts. A renewal blocks its request task for up
// to checks x pause (about 10 minutes by default).

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

struct CertificateRenewal {
  std::filesystem::path root = ".";  // the folder that holds vol/certs
  unsigned checks = 120;             // of the new files, the first at once
  std::chrono::milliseconds pause = std::chrono::seconds(5);  // between two checks
};

std::shared_ptr<MQTTServiceMethods> CertificatesService(mqtt_client::Client& client);
std::shared_ptr<MQTTServiceMethods> CertificatesService(mqtt_client::Client& client, CertificateRenewal renewal);

}  // namespace core::services
