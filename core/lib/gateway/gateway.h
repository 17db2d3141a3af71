#pragma once
// The device core runs on: its identity (in cloud mode derived from the
// configured cloud address, else the processor's serial number from
// "/proc/cpuinfo"), the configured version of the gateway software, and
// the container that performs a gateway software update.
//
// Any thread. The identity outside cloud mode is read once, on first use,
// and kept for the life of the process (also when it is the fallback).

#include <filesystem>
#include <string>

#include "shared/result/result.h"

namespace core::gateway {

inline constexpr const char* kFallbackIdentifier = "my-cool-device";
inline constexpr const char* kFallbackCloudIdentifier = "kyv-cloud";
inline constexpr const char* kDefaultInstallationDir = "/home/admin/morvale_kyv";

std::string DeviceIdentifier();
// The configured cloud address in standard Base64 without "=";
// "kyv-cloud" (and a WARNING) when that is empty.
std::string CloudIdentifier();

// The serial of the first line of `cpuinfo` that names one ("serial" in
// any case): the text after its first ": ", up to the next ": "; empty
// when there is none. The read error when the file cannot be read.
Result<std::string> ReadCPUSerial(const std::filesystem::path& cpuinfo);
// That serial in lower case; the fallback "my-cool-device" (and a
// WARNING) when it cannot be read or is empty.
std::string IdentifierFromCpuinfo(const std::filesystem::path& cpuinfo);

// revisions.kyv of the configuration.
std::string KYVVersion();

// A new (not started) container of `image` with the engine's socket and
// the installation directory (app.installation_dir) mounted; its id, or
// the empty text.
std::string CreateUpdateContainer(const std::string& image);

}  // namespace core::gateway
