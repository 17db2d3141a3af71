/*
 * Gives the device a name to identify itself by: in cloud mode the encoded cloud address, worked
 * out anew at each call, otherwise the serial from the processor information. Both paths end in a
 * fixed fallback name with a warning, so the result is never empty.
 */
#include "core/lib/gateway/device_identifier.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/app/helpers/base64.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::gateway {
namespace {

std::string lower(std::string s) {
  // Through unsigned char, as tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string readSerial() {
  std::ifstream file("/proc/cpuinfo");
  std::stringstream text;
  text << file.rdbuf();
  std::string serial = file ? SerialFromCpuinfo(text.str()) : "";
  if (serial.empty()) {
    log::Warning("Could not read CPU serial, is this a legitimate gateway? '{}'", serial);
    return "my-cool-device";
  }
  return serial;
}

}  // namespace

std::string SerialFromCpuinfo(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  for (std::string line; std::getline(lines, line);) {
    if (lower(line).find("serial") == std::string::npos) continue;
    auto start = line.find(": ");
    // The first line naming a serial decides: without ": " the search ends here, and later lines
    // are not tried.
    if (start == std::string::npos) return "";
    start += 2;
    // "serial number: a: b" has its separators at 13 and 16, so one character from 15 is taken:
    // "a".
    auto end = line.find(": ", start);
    return lower(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return "";
}

std::string CloudIdentifier() {
  std::string id = helpers::Base64Encode(config::Env.Cloud.Address);
  id.erase(std::remove(id.begin(), id.end(), '='), id.end());
  id = trimmed(id);
  if (id.empty()) {
    log::Warning("Could not create cloud identifier");
    return "kyv-cloud";
  }
  return id;
}

std::string DeviceIdentifier() {
  if (config::Mode.Cloud()) return CloudIdentifier();
  // Initialised once even when several threads call at the same time; a fallback is kept as well.
  static const std::string serial = readSerial();
  return serial;
}

}  // namespace core::gateway
