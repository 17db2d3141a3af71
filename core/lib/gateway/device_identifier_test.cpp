/*
 * Checks how a serial is picked out of processor information text and how the cloud address
 * becomes an identifier.
 */
#include "core/lib/gateway/device_identifier.h"

#include <gtest/gtest.h>

#include "core/config/config.h"

namespace core::gateway {
namespace {

TEST(DeviceIdentifier, SerialOfTheFirstLineNamingOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"processor\t: 0\nSerial\t\t: 00000000ABCDEF12\n", "00000000abcdef12"},
      {"serial number: a: b\nSerial: other\n", "a"},
      {"Serial\n", ""},
      {"model name\t: ARMv7\n", ""},
  };
  for (auto [cpuinfo, serial] : cases) EXPECT_EQ(SerialFromCpuinfo(cpuinfo), serial) << cpuinfo;
}

TEST(DeviceIdentifier, InCloudModeTheCloudAddressWithoutPadding) {
  config::Mode = *config::mode::Parse("cloud");
  config::Env.Cloud.Address = "ssl://cloud:8883";
  // The address has 16 bytes, so its Base64 text ends in "==", which must be gone.
  EXPECT_EQ(DeviceIdentifier(), "c3NsOi8vY2xvdWQ6ODg4Mw");
  config::Env.Cloud.Address = "";
  EXPECT_EQ(CloudIdentifier(), "kyv-cloud");
}

}  // namespace
}  // namespace core::gateway
