#pragma once
// The OPC UA server's trust list: the folder "vol/opcua_trustlist" (below
// core's working directory) with one DER X.509 client certificate per
// ".der" file, which the OPC UA server is given at start. core only adds
// entries; it does not tell the server.
//
// Stateless; any thread. Entries are written whole to a temporary file and
// renamed, so the server never reads a part of one.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::services {

inline constexpr const char* kTrustListFolder = "vol/opcua_trustlist";
// An upload larger than this is no client certificate.
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

// kTrustListFolder/<name>.der, where <name> is the last path element of the
// certificate's own file name without its extension, every byte outside
// [A-Za-z0-9._-] replaced by "_"; empty when nothing is left of the name or
// it is too long for a file name.
std::string TrustListPath(std::string_view originalFilename);

// True when `bytes` are exactly one DER-encoded X.509 certificate.
bool IsDerCertificate(std::string_view bytes);

struct TrustListOutcome {
  enum class Kind { kAdded, kNotACertificate, kWriteFailed };
  Kind kind;
  std::string error;  // kWriteFailed: why
};
// Reads the upload, checks that it is a certificate and writes it to
// `entry` (mode 0644), replacing an entry of that name; logs the entry at INFO.
TrustListOutcome AddToTrustList(const std::string& upload, const std::string& entry);

}  // namespace core::services
