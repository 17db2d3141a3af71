#include "core/startup/installation_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/app/helpers/nginx_users.h"
#include "core/app/services/certificate_files.h"
#include "core/app/services/trust_list.h"
#include "core/app/services/uploaded_file.h"
#include "core/lib/log/log.h"

namespace core::startup {
namespace {

namespace fs = std::filesystem;

// Others read them under user ids of their own: owner writes, all read.
constexpr mode_t kFolderMode = 0755;

// The folders the other programs read or write, below the working directory.
const fs::path kSharedFolders[] = {
    services::kCertsFolder,                                            // certificates and the gateway key file
    fs::path(std::string(helpers::kUploadPasswordFile)).parent_path(),  // the proxy's upload users
    services::kUploadFolder,                                           // where the proxy stores uploads
    services::kTrustListFolder,                                        // the OPC UA server's trust list
};

// Each missing folder on the way to `folder` with kFolderMode.
void makeFolder(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), kFolderMode) == 0) {
      if (::chmod(made.c_str(), kFolderMode) != 0) {
        log::Error("Could not set the mode of folder {}: {}", made.string(), std::strerror(errno));
      }
      log::Info("Made folder {}", made.string());
      continue;
    }
    const int failed = errno;
    struct stat st {};
    if (failed != EEXIST || ::stat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      log::Error("Could not make folder {}: {}", made.string(), failed == EEXIST ? "not a folder" : std::strerror(failed));
      return;
    }
  }
}

}  // namespace

void PrepareInstallationFiles(const fs::path& root) {
  for (const auto& folder : kSharedFolders) makeFolder(root / folder);
  services::SettleInterruptedRenewal(root / services::kCertsFolder);
}

}  // namespace core::startup
