/*
 * Keeps certificate files recoverable by renaming them to a sibling copy and back. SetAside
 * records the path of each file that has a copy, whether Move made it or Adopt found it; Restore
 * and Discard work through that record and then empty it. Settling at start rebuilds the record
 * from the disk before choosing between the two.
 */
#include "core/app/services/certificate_files.h"

#include <system_error>

#include "core/app/helpers/files.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;

fs::path aside(const fs::path& file) { return file.string() + ".previous"; }

}  // namespace

Status CertificatesPresent(const fs::path& folder) {
  for (const char* name : kCertificates) {
    if (!helpers::FileExists((folder / name).string())) return Error{std::string("certificate file pending: ") + name};
  }
  return {};
}

void SetAside::Move(const std::string& name) {
  const fs::path file = folder_ / name;
  std::error_code error;
  fs::rename(file, aside(file), error);
  // A failed rename is not recorded, so a later Restore leaves that name alone.
  if (error) {
    log::Warning("Could not remove certificate: {}: {}", file.string(), error.message());
    return;
  }
  moved_.push_back(file);
}

bool SetAside::Adopt(const std::string& name) {
  const fs::path file = folder_ / name;
  std::error_code error;
  if (!fs::is_regular_file(aside(file), error)) return false;
  moved_.push_back(file);
  return true;
}

void SetAside::Restore() {
  for (const auto& file : moved_) {
    std::error_code error;
    fs::rename(aside(file), file, error);
    if (error) log::Error("Could not restore certificate {}: {}", file.string(), error.message());
  }
  moved_.clear();
}

void SetAside::Discard() {
  for (const auto& file : moved_) {
    std::error_code error;
    fs::remove(aside(file), error);
  }
  moved_.clear();
}

void SettleInterruptedRenewal(const fs::path& folder) {
  SetAside left(folder);
  bool any = false;
  // Adopt stands left of || so that it runs for each name; the other way round, the first hit
  // would skip the remaining copies.
  for (const char* name : kCertificates) any = left.Adopt(name) || any;
  if (!any) return;
  // Cut off after moving only rootCA.crt, the folder lacks that file, so its copy goes back and
  // the two unmoved files stay.
  if (CertificatesPresent(folder)) {
    log::Warning("A certificate renewal ended before its reply; keeping the new certificates in {}", folder.string());
    left.Discard();
    return;
  }
  log::Warning("A certificate renewal was cut off; restoring the previous certificates in {}", folder.string());
  left.Restore();
}

}  // namespace core::services
