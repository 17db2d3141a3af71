/*
 * Checks the update request at two levels. The fixture tests send it through At() to simulated
 * gateway services and look at what arrived and what was logged. The last test passes its own
 * sender instead, to see the time-out and progress handler that the receiving side does not record
 * here.
 */
#include "core/lib/firmware/firmware.h"

#include <gtest/gtest.h>

#include "core/lib/cloud/testing/gateway_services_fixture.h"

namespace core::firmware {
namespace {

using simulator::Script;

const Metadata kImage{.VersionSoftware = "2.1.0", .VersionHardware = "rpi-cm4", .SHA256SUM = "ab12"};

class UpdateCheckTest : public cloud::test::GatewayServicesTest {};

TEST_F(UpdateCheckTest, AsksTheGatewaysFirmwareServiceToCheck) {
  for (const std::string gateway : {"gw-7", ""}) {
    // Forgets the previous pass, so the count of one below holds for this gateway alone.
    services().Reset();
    ASSERT_TRUE(At(gateway).TriggerFirmwareUpdate(kImage));
    auto got = services().Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].gateway, gateway);
    EXPECT_EQ(got[0].service, "firmware");
    EXPECT_EQ(got[0].resource, "update");
    EXPECT_EQ(got[0].action, "check");
    EXPECT_EQ(got[0].body, (simulator::Json{{"VersionSoftware", "2.1.0"},
                                             {"VersionHardware", "rpi-cm4"},
                                             {"SHA256SUM", "ab12"}}));
  }
}

TEST_F(UpdateCheckTest, ARefusalIsTheErrorAndIsLogged) {
  services().On("firmware", "check", Script{.status = "bad_request", .body = {{"errors", "disk full"}}});
  // Set before the request, so that only lines logged from here on can match.
  const auto mark = log().Mark();
  Status st = At("gw-7").TriggerFirmwareUpdate(kImage);
  EXPECT_FALSE(st);
  EXPECT_TRUE(log().WaitFor("Request to 'firmware' failed with status: bad_request. Message: 'disk full'", mark));
  // Two lines are expected for one refusal: the sender's names the service, and this one comes
  // from TriggerFirmwareUpdate.
  EXPECT_TRUE(log().WaitFor("Request failed with status: bad_request. Message: 'disk full'", mark));

  // No gateway at all is different from the empty text: it fails, where "" reaches the local one.
  EXPECT_EQ(At(std::nullopt).TriggerFirmwareUpdate(kImage).message(), cloud::kNoRelayGateway);
}

TEST(UpdateCheckRequest, WaitsThirtySecondsAndTakesNoProgress) {
  // Both start with values the test rejects, so it also fails if the sender is never called.
  int timeout = 0;
  bool progress = true;
  AtGateway gateway([&](const std::string&, const std::string&, const std::string&, const mqtt_api::Json&,
                        int timeoutSeconds, mqtt_api::ProgressHandler onProgress) {
    timeout = timeoutSeconds;
    progress = static_cast<bool>(onProgress);
    // A default Answer carries no error and so counts as success.
    return mqtt_api::Answer{};
  });
  EXPECT_TRUE(gateway.TriggerFirmwareUpdate(kImage));
  EXPECT_EQ(timeout, 30);
  EXPECT_FALSE(progress);
}

}  // namespace
}  // namespace core::firmware
