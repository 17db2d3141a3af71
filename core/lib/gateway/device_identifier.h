#pragma once
// The identity of the device `core` runs on: in cloud mode derived from the
// configured cloud address (computed at every call), else the processor's
// serial number, read once and kept. Any thread.

#include <string>
#include <string_view>

namespace core::gateway {

std::string DeviceIdentifier();
// Base64 of cloud.address without "=" and surrounding blanks; "kyv-cloud"
// (and a WARNING) when that is empty.
std::string CloudIdentifier();
// The serial of the first line of a cpuinfo text that names one (the piece
// after the first ": "), lower-cased; empty without one.
std::string SerialFromCpuinfo(std::string_view cpuinfo);

}  // namespace core::gateway
