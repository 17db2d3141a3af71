/*
 * Turns an uploaded file into a trust list entry: TrustListPath derives the entry's path from the
 * client's file name, and AddToTrustList reads the upload, has IsDerCertificate check it and only
 * then writes. Nothing is written when a step before the write fails.
 */
#include "core/app/services/trust_list.h"

#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "core/app/helpers/json_helpers/json_file.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// At most kMaxCertificateBytes + 1 bytes, so that a larger file shows.
Result<std::string> readUpload(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::string bytes(kMaxCertificateBytes + 1, '\0');
  // A file shorter than the buffer sets eof and fail but not bad, so only bad counts as an error.
  // gcount then gives the real length; 65537 means too large, which IsDerCertificate refuses.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return Error{"read " + path + ": read error"};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::string TrustListPath(std::string_view originalFilename) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string_view name = originalFilename.substr(originalFilename.rfind('/') + 1);
  // Only the last extension goes: "a.b.crt" becomes "a.b", while ".crt" leaves nothing and is
  // refused below.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  constexpr std::string_view kExtension = ".der";
  if (name.empty() || name.size() + kExtension.size() > NAME_MAX) return {};
  std::string safe(name);
  for (auto& c : safe) {
    // Replaces byte for byte, so the length checked above still holds. Different names can meet in
    // one entry: "a b.crt" and "a_b.crt" both give "a_b.der".
    if (!allowed(c)) c = '_';
  }
  return std::string(kTrustListFolder) + "/" + safe + std::string(kExtension);
}

bool IsDerCertificate(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxCertificateBytes) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* next = start;
  X509* cert = d2i_X509(nullptr, &next, static_cast<long>(bytes.size()));
  if (!cert) return false;
  X509_free(cert);
  // d2i_X509 moves next past what it parsed, so bytes trailing the certificate make this false.
  return next == start + bytes.size();
}

TrustListOutcome AddToTrustList(const std::string& upload, const std::string& entry) {
  Result<std::string> bytes = readUpload(upload);
  // A failed read is reported as kWriteFailed too; the message tells the two apart.
  if (!bytes) return {TrustListOutcome::Kind::kWriteFailed, bytes.message()};
  if (!IsDerCertificate(*bytes)) return {TrustListOutcome::Kind::kNotACertificate, {}};
  log::Info("Adding OPCUA client certificate as {}", entry);
  if (Status written = json_helpers::WriteWholeFile(entry, *bytes, 0644); !written)
    return {TrustListOutcome::Kind::kWriteFailed, written.message()};
  return {TrustListOutcome::Kind::kAdded, {}};
}

}  // namespace core::services
