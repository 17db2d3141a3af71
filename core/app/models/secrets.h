#pragma once
// Secrets at rest: mail-server and forwarding-broker passwords, the
// forwarder's private key and the Grafana password are stored sealed with
// AES-256-GCM under the installation's key, as "enc:v1:" followed by the hex
// digits of nonce (12 bytes), cipher text and tag (16 bytes). A stored value
// without that prefix is read as it is, so older databases keep working.
//
// The key is set once at start (UseSecretKey), before other threads exist;
// Seal and Unseal may then run in any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::models {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr const char* kSecretKeyFile = "data/secret.key";

// The 32 key bytes: from `configuredHex` (64 hex digits) when it is not
// empty, else from `file`, which is made (mode 0600, 64 hex digits) with a
// new random key when it does not exist.
Result<std::string> LoadSecretKey(std::string_view configuredHex, const std::filesystem::path& file = kSecretKeyFile);

// `origin` says where the key came from and what restores it; a sealed
// value that does not open names it in its error.
void UseSecretKey(std::string key, std::string origin = {});

// LoadSecretKey, then UseSecretKey: the start-up's one call.
Status SetupSecretKey(std::string_view configuredHex, const std::filesystem::path& file = kSecretKeyFile);

// The empty text stays empty. Fails when no key is set.
Result<std::string> Seal(std::string_view plain);
// Fails on a sealed value that does not open under the key.
Result<std::string> Unseal(std::string_view stored);

}  // namespace core::models
