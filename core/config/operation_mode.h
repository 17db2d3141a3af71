#pragma once
// The operating-mode file "data/mode.json": the mode to start in and the
// connection data a cloud installation handed this gateway. The operating-mode
// switch writes it; Import reads only its mode.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/result/result.h"

namespace core::config {

inline constexpr const char* kModeFile = "data/mode.json";

// Default member initializers let callers name only the fields they set.
struct OperationMode {
  std::string Mode{};
  std::string CloudAddress{};
  std::string GatewayID{};
  std::uint64_t LocationID = 0;
  std::string CertCSR{};
  std::string CertKEY{};
  std::string CertCRT{};
  std::string RootCaCRT{};
  std::string PSK{};

  bool operator==(const OperationMode&) const = default;
};

// Reads "data/mode.json" below `root`. Keys it does not know are ignored; a
// missing file, text that is not a JSON object, or a key of the wrong type is
// an error.
Result<OperationMode> loadOperationMode(const std::filesystem::path& root = ".");

// Writes "data/mode.json" below `root` (making the folder when needed) with mode 0600 (it holds a private key
// and a pre-shared key), replacing the old file in one rename. Every key but
// `mode` is left out when empty or zero.
Status WriteOperationMode(const OperationMode& m, const std::filesystem::path& root = ".");

// The file's JSON: `mode` always, every other key left out when empty or zero.
nlohmann::ordered_json ToJson(const OperationMode& m);

// What a cloud installation hands a gateway to switch it to slim mode: mode
// "slim", the configured cloud address (cloud.address), the gateway's
// identifier, location and broker key.
OperationMode SlimMode(const std::string& gatewayID, std::uint64_t locationID, const std::string& psk);

}  // namespace core::config
