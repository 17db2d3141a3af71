/*
 * Checks how a press-mode status maps to the four output states, then drives Reset,
 * UpdateTrafficLights and SetTrafficLights against scripted gateway services and reads back the
 * requests these recorded. What was last set is remembered for the life of the process, so the
 * tests that depend on it work on a gateway name of their own. services().Reset() between two
 * steps drops the recorded requests and the scripts but leaves that memory alone, so a following
 * update shows what the memory holds back.
 */
#include "core/lib/gpio/gpio.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/lib/cloud/testing/gateway_services_fixture.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::gpio {
namespace {

using namespace std::chrono_literals;
using simulator::Script;

// The alarm comes before the warning here, the other way round in the struct: status(true, true)
// is an alarm, status(true, false, true) a warning.
models::PressModeStatus status(bool enabled, bool alarm = false, bool warning = false, bool dead = false,
                               bool activating = false) {
  return models::PressModeStatus{.hasWarningSensor = warning,
                                 .hasAlarmSensor = alarm,
                                 .hasDeadSensor = dead,
                                 .activating = activating,
                                 .enabled = enabled};
}

TEST(WantedStates, FollowThePressModeStatus) {
  struct Case {
    models::PressModeStatus status;
    States wanted;  // green, yellow, red, blue
  } cases[] = {
      {status(false), {"off", "off", "off", "off"}},
      {status(false, true, true, true, true), {"off", "off", "off", "off"}},
      {status(true), {"on", "off", "off", "on"}},
      {status(true, true), {"off", "off", "on", "on"}},
      {status(true, false, true), {"off", "on", "off", "on"}},
      {status(true, true, true), {"off", "on", "on", "on"}},
      {status(true, false, false, true), {"blink", "off", "off", "on"}},
      {status(true, false, false, false, true), {"on", "off", "off", "blink"}},
      {status(true, true, false, true, true), {"blink", "off", "on", "blink"}},
  };
  // In the second row the four flags are set but the press mode is not enabled, so nothing lights.
  // In the last row the alarm alone would turn green off, yet the dead sensor wins and green
  // blinks.
  for (const auto& c : cases) EXPECT_EQ(WantedStates(c.status), c.wanted);
}

class GpioTest : public cloud::test::GatewayServicesTest {
 protected:
  // The outputs sent for `gateway` since the last Reset of the services,
  // as "<pin>=<state>".
  std::vector<std::string> sent(const std::string& gateway) {
    std::vector<std::string> out;
    for (const auto& r : services().Requests()) {
      if (r.gateway != gateway) continue;
      EXPECT_EQ(r.service, "ble");
      EXPECT_EQ(r.payload, R"({"body":null})");
      // Resource "gpio/3" with action "on" becomes "3=on". The list keeps the order of the
      // recorded requests, so a comparison also fixes the order of the pins.
      out.push_back(r.resource.substr(r.resource.find('/') + 1) + "=" + r.action);
      EXPECT_EQ(r.resource.substr(0, 5), "gpio/");
    }
    return out;
  }
};

TEST_F(GpioTest, ResetSendsFourOffsEveryTime) {
  const std::string gateway = core::test::UniqueName("gpio-reset");
  // The second round finds the four outputs already remembered as off; a Reset that consulted the
  // memory would send nothing there.
  for (int round = 0; round < 2; ++round) {
    services().Reset();
    Reset(gateway);
    EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=off", "1=off", "2=off", "3=off"}));
  }
  // The memory says "off" now: an update to all off sends nothing.
  services().Reset();
  UpdateTrafficLights(gateway, status(false));
  EXPECT_TRUE(sent(gateway).empty());
}

TEST_F(GpioTest, TheLocalGatewayIsReachedWithoutAGatewayLevel) {
  Reset("");
  auto got = services().Requests();
  ASSERT_EQ(got.size(), 4u);
  // The 36 characters after the client identifier and its slash are not known beforehand, so they
  // are cut from the topic itself. What is really compared is the rest, which has no gateway part.
  EXPECT_EQ(got[0].topic, coreClientId() + "/" + got[0].topic.substr(coreClientId().size() + 1, 36) +
                              "/req/ble/gpio/0/off");
}

TEST_F(GpioTest, TrafficLightSendsOnlyWhatChanged) {
  const std::string gateway = core::test::UniqueName("gpio-light");
  // Nothing is remembered for this gateway yet, so even the outputs wanted off are sent.
  UpdateTrafficLights(gateway, status(true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=on", "1=off", "2=off", "3=on"}));
  services().Reset();
  UpdateTrafficLights(gateway, status(true));
  EXPECT_TRUE(sent(gateway).empty());
  // Green goes from on to off and yellow from off to on, while red stays off and blue on: two
  // requests.
  UpdateTrafficLights(gateway, status(true, false, true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=off", "1=on"}));
  services().Reset();
  UpdateTrafficLights(gateway, status(true, true, false, true, true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=blink", "1=off", "2=on", "3=blink"}));
}

TEST_F(GpioTest, SettingTheLightsSendsAllFourWhateverTheMemorySaysThenOnlyChanges) {
  const std::string gateway = core::test::UniqueName("gpio-set");
  Reset(gateway);
  services().Reset();
  SetTrafficLights(gateway, status(false));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=off", "1=off", "2=off", "3=off"}));
  services().Reset();
  // Yellow and red are off before and after, yet they are sent again. The update further down
  // sends nothing, which shows that SetTrafficLights also stores what it sent.
  SetTrafficLights(gateway, status(true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=on", "1=off", "2=off", "3=on"}));
  services().Reset();
  UpdateTrafficLights(gateway, status(true));
  EXPECT_TRUE(sent(gateway).empty());
}

TEST_F(GpioTest, AFailedOutputIsSentAgainAtTheNextUpdate) {
  const std::string gateway = core::test::UniqueName("gpio-fail");
  // Fails "on" for output 3 of this gateway; the other three requests succeed and are remembered,
  // so the next update has one output left to send.
  services().On("ble", "on", Script{.status = "error", .body = {{"errors", "pin stuck"}}}, "gpio/3", gateway);
  auto mark = log().Mark();
  UpdateTrafficLights(gateway, status(true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"0=on", "1=off", "2=off", "3=on"}));
  EXPECT_EQ(log().Matching("Request failed with status: error. Message: 'pin stuck'", mark).size(), 1u);
  EXPECT_EQ(log().Matching("Error setting GPIO pin: service responded with status 'error'", mark).size(), 1u);

  services().Reset();  // the output works again
  UpdateTrafficLights(gateway, status(true));
  EXPECT_EQ(sent(gateway), (std::vector<std::string>{"3=on"}));
  services().Reset();
  UpdateTrafficLights(gateway, status(true));
  EXPECT_TRUE(sent(gateway).empty());
}

TEST_F(GpioTest, ResetAndUpdateOfOneGatewayNeverInterleave) {
  const std::string gateway = core::test::UniqueName("gpio-both");
  // Slows the requests down so that the two threads overlap; without turns their outputs would
  // mix.
  for (const char* state : {"on", "off"}) services().On("ble", state, Script{.delay = 50ms}, std::nullopt, gateway);
  std::thread reset([&] { Reset(gateway); });
  std::thread update([&] { UpdateTrafficLights(gateway, status(true, true)); });
  reset.join();
  update.join();
  // Either thread may win. After a Reset the memory says off four times, so the alarm status adds
  // just red and blue: six requests. After an update, Reset still sends its four: eight.
  const std::vector<std::string> resetFirst{"0=off", "1=off", "2=off", "3=off", "2=on", "3=on"};
  const std::vector<std::string> updateFirst{"0=off", "1=off", "2=on", "3=on", "0=off", "1=off", "2=off", "3=off"};
  const auto got = sent(gateway);
  EXPECT_TRUE(got == resetFirst || got == updateFirst) << ::testing::PrintToString(got);
}

TEST_F(GpioTest, NoRelayGatewayIsLoggedAndForgotten) {
  auto mark = log().Mark();
  // std::nullopt means that there is no gateway to reach, unlike the empty identifier, which is
  // the local one. The call fails before a request goes out.
  EXPECT_FALSE(At(std::nullopt).SetOutputPin(OutRed, kOn));
  EXPECT_EQ(log().Matching("Error setting GPIO pin: no relay gateway available", mark).size(), 1u);
  EXPECT_TRUE(services().Requests().empty());
}

}  // namespace
}  // namespace core::gpio
