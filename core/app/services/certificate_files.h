#pragma once
// The installation's certificate files in "vol/certs" and the copies a
// renewal keeps of them ("<file>.previous") while the manager container
// writes new ones. A renewal moves the current files aside, then discards
// the copies (renewed) or puts them back (failed); a renewal cut off by the
// process's end leaves the copies behind, and the next start settles them
// (SettleInterruptedRenewal).
//
// No locks of their own: the certificates service runs one renewal at a
// time, and the start-up settles before any service runs.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/result/result.h"

namespace core::services {

inline constexpr const char* kCertsFolder = "vol/certs";
// Moved aside and then watched, in this order.
inline constexpr std::array<const char*, 3> kCertificates = {"public/rootCA.crt", "nginx.crt",
                                                             "public/opc_ua_self.crt"};

// Fails with "certificate file pending: <name>" at the first certificate
// that is missing in `folder`.
Status CertificatesPresent(const std::filesystem::path& folder);

// The certificates of `folder` moved aside for one renewal.
class SetAside {
 public:
  explicit SetAside(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Moves the current file aside; a failure (a missing file) is logged at
  // WARNING and leaves nothing to restore.
  void Move(const std::string& name);
  // Takes on a copy an earlier run left; false when there is none.
  bool Adopt(const std::string& name);
  // Puts the copies back over whatever the manager left.
  void Restore();
  void Discard();

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> moved_;
};

// At start: when copies of an interrupted renewal remain, keeps the new
// files if the manager wrote all of them (the copies are removed), and else
// puts the copies back. Logged at WARNING.
void SettleInterruptedRenewal(const std::filesystem::path& folder = kCertsFolder);

}  // namespace core::services
