/*
 * Works out who the device is and asks the container engine for an update container. Outside cloud
 * mode the identity passes from the first serial line of the processor information through
 * lower-casing to a value kept for the process; in cloud mode it is encoded from the configuration
 * at each call. An unreadable or empty source yields a fixed fallback name and a warning, so
 * callers get a non-empty identifier.
 */
#include "core/lib/gateway/gateway.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app/helpers/base64.h"
#include "core/config/config.h"
#include "core/lib/docker/docker.h"
#include "core/lib/log/log.h"

namespace core::gateway {
namespace {

// Go's line scanner gives up on longer lines; so do we.
constexpr std::size_t kMaxLine = 64 << 10;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

Result<std::string> ReadCPUSerial(const std::filesystem::path& cpuinfo) {
  std::ifstream in(cpuinfo);
  if (!in) return Error{"could not open " + cpuinfo.string()};
  std::string line;
  while (std::getline(in, line)) {
    // Checked before the search, so an overlong line ends the read with an error even if it names
    // a serial.
    if (line.size() > kMaxLine) return Error{"line too long in " + cpuinfo.string()};
    if (lower(line).find("serial") == std::string::npos) continue;
    const auto first = line.find(": ");
    if (first == std::string::npos) return std::string();
    const auto start = first + 2;
    // Without a second ": " find gives npos; the count then still reaches far beyond the line's
    // end and substr stops there. In "serial: a: b" start is 8 and the count 1, which gives "a".
    return line.substr(start, line.find(": ", start) - start);
  }
  // The loop also ends on a read failure, which must not pass for a file without a serial.
  if (in.bad()) return Error{"could not read " + cpuinfo.string()};
  return std::string();
}

std::string IdentifierFromCpuinfo(const std::filesystem::path& cpuinfo) {
  auto serial = ReadCPUSerial(cpuinfo);
  if (!serial || serial->empty()) {
    log::Warning("Could not read CPU serial, is this a legitimate gateway? {} {}", serial ? *serial : "",
                 serial ? "" : serial.message());
    return kFallbackIdentifier;
  }
  return lower(*serial);
}

std::string CloudIdentifier() {
  std::string encoded = helpers::Base64Encode(config::Env.Cloud.Address);
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '='), encoded.end());
  encoded = trimmed(encoded);
  if (encoded.empty()) {
    log::Warning("Could not create cloud identifier");
    return kFallbackCloudIdentifier;
  }
  return encoded;
}

std::string DeviceIdentifier() {
  if (config::Mode.Cloud()) return CloudIdentifier();
  static const std::string deviceID = IdentifierFromCpuinfo("/proc/cpuinfo");
  return deviceID;
}

std::string KYVVersion() { return config::Env.Versions.KYV; }

std::string CreateUpdateContainer(const std::string& image) {
  log::Info("Creating Gateway-Update container from {}", image);
  std::string dir = config::Env.App.InstallationDir;
  if (dir.empty()) {
    log::Warning("Could not find installation directory! Assuming {}", kDefaultInstallationDir);
    dir = kDefaultInstallationDir;
  }
  // The ordered type keeps the members in the order written here. Each bind names the host path
  // first, then the path inside the container.
  nlohmann::ordered_json body = {
      {"Image", image},
      {"Volumes", {{"/var/run/docker.sock", nlohmann::ordered_json::object()},
                   {"/root/morvale_kyv", nlohmann::ordered_json::object()}}},
      {"HostConfig", {{"Binds", {"/var/run/docker.sock:/var/run/docker.sock", dir + ":/root/morvale_kyv"}}}},
  };
  // Invalid UTF-8 in the image or directory is replaced, where the default handler would throw.
  return docker::CreateContainer(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace core::gateway
