// A firmware image of 6 MiB, the largest the user interface offers, sent to
// a tool behind the shipped broker with `core` in cloud mode: its Base64
// with the envelope fits every size limit on the way, and the tool's relay
// gateway gets the image whole.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/app/helpers/base64.h"
#include "core/tests/support/cloud_site.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FirmwareUpload : public CloudSite {
 protected:
  FirmwareUpload() : CloudSite("firmware") {}
  void SetUp() override {
    CloudSite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeLive(1, 1, 20));
  }
};

TEST_F(FirmwareUpload, AnImageOfSixMebibytesReachesTheToolsGatewayWhole) {
  std::string image(6 << 20, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(image.data()), static_cast<int>(image.size())), 1);
  const std::string file = helpers::Base64Encode(image);
  ASSERT_EQ(file.size(), 8u << 20);
  services_->On("kyv", "updateFirmware", simulator::Script{.body = {{"FirmwareRevision", "2.1.0"}}});

  const std::string path = "tools/" + simulator::ToolMac(prefix_, 0, 0) + "/firmware_update";
  auto reply = ui_->Ask(path, Json{{"body", {{"file", file}}}}.dump(), 120s);
  ASSERT_TRUE(reply.is_object()) << "unanswered\n" << broker_.Log() << core_->Output();
  EXPECT_EQ(reply, (Json{{"status", "ok"}, {"body", {{"firmwareRevision", "2.1.0"}}}}));
  const auto requests = services_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().action, "updateFirmware");
  EXPECT_EQ(requests.back().gateway, gateway_);
  EXPECT_TRUE(requests.back().body["file"] == file) << "the image as the gateway got it differs";
}

}  // namespace
}  // namespace core::test
