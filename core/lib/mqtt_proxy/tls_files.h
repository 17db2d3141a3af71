#pragma once
// The PEM texts of the forwarder's TLS set-up as the files the MQTT client
// reads at every connection: a private folder (mode 0700) that lives as
// long as the object. The private key is written encrypted under a random
// password that only this object keeps, so no key lies on disk in clear.
//
// Owned by one forwarder; its options stay valid while it lives. Any thread.

#include <filesystem>
#include <memory>
#include <string>

#include "shared/mqtt_client/client.h"
#include "shared/result/result.h"

namespace core::mqtt_proxy {

class TLSFiles {
 public:
  // `rootCA` (may be empty: the system's authorities) must hold at least one
  // certificate when given; `certificate` and `privateKey` (both empty: no
  // client certificate) must be a matching pair. The error says which text
  // failed: "Could not load key pair: ..." or "Could not append root
  // certificate: ...".
  static Result<std::unique_ptr<TLSFiles>> Make(const std::string& rootCA, const std::string& certificate,
                                                const std::string& privateKey);
  ~TLSFiles();
  TLSFiles(const TLSFiles&) = delete;
  TLSFiles& operator=(const TLSFiles&) = delete;

  const mqtt_client::TLSOptions& Options() const { return options_; }

 private:
  explicit TLSFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  mqtt_client::TLSOptions options_;
};

}  // namespace core::mqtt_proxy
