// Press-mode and status topics, forwarded requests, and the sweep at a
// connection that clears stale topics without ending running press modes.

#include <gtest/gtest.h>

#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/data_store/press_modes.h"
#include "core/config/config.h"

namespace core::broadcasts {
namespace {

using test::BroadcastTest;

// The two flags not offered here stay false, and `enabled` is true in each status made, so these
// statuses are published or recognised as unchanged but do not clear the topic.
models::PressModeStatus enabled(bool warning = false, bool activating = false) {
  return {.hasWarningSensor = warning, .activating = activating, .enabled = true};
}

TEST_F(BroadcastTest, StatusIsPublishedOnChangeOnlyAndForgottenWhenDisabled) {
  // Cloud mode decides the third payload expected below: the clearing arrives as "{}", where
  // another mode would send the empty payload.
  config::Mode = *config::mode::Parse("cloud");
  const std::string gw = test::NextMac();
  const std::string topic = "gateways/" + gw + "/press_mode_status";
  EXPECT_FALSE(HasStatusBroadcaster(gw));
  BroadcastPressModeStatus(gw, enabled());
  EXPECT_TRUE(HasStatusBroadcaster(gw));
  // Of the six calls only four reach the broker: the first status, the changed warning flag, the
  // clearing, and the first status after it. The two repeats are dropped against the remembered
  // status.
  BroadcastPressModeStatus(gw, enabled());        // unchanged
  BroadcastPressModeStatus(gw, enabled(true));    // one flag changed
  BroadcastPressModeStatus(gw, enabled(true));    // unchanged
  // `enabled` is left out and so false. That alone clears the topic and forgets the gateway; the
  // warning flag set beside it does not matter.
  BroadcastPressModeStatus(gw, models::PressModeStatus{.hasWarningSensor = true});  // not enabled
  EXPECT_FALSE(HasStatusBroadcaster(gw));
  // These flags equal the last ones published before the clearing. They go out again only because
  // the gateway was forgotten in between.
  BroadcastPressModeStatus(gw, enabled(true));    // first again
  env().Flush();
  EXPECT_EQ(env().messages.Payloads(topic),
            (std::vector<std::string>{
                R"({"hasWarningSensor":false,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":false})",
                R"({"hasWarningSensor":true,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":false})",
                "{}",
                R"({"hasWarningSensor":true,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":false})"}));
  // The status memory outlives the test, so the gateway is forgotten here.
  BroadcastPressModeStatus(gw, {});
}

TEST_F(BroadcastTest, LocalStatusAndPressModesOutsideCloud) {
  config::Mode = *config::mode::Parse("standalone");
  BroadcastPressModeStatus("", enabled(false, true));
  EXPECT_TRUE(HasStatusBroadcaster(""));
  models::PressMode pm;
  pm.toolID = test::NextMac();
  pm.initiatedBy = 9;
  PressModeActivated(pm);
  PressModeDeactivated(pm);
  BroadcastPressModeStatus("", {});
  env().Flush();
  const std::string modeTopic = "gateways/local/press_mode/" + pm.toolID;
  // `initiatedVia` was left empty and is absent from the JSON. The ending shows as the empty
  // payload because the mode is standalone.
  EXPECT_EQ(env().messages.Payloads(modeTopic),
            (std::vector<std::string>{R"({"tool":")" + pm.toolID + R"(","initiatedBy":9})", ""}));
  auto statuses = env().messages.Payloads("gateways/local/press_mode_status");
  // The local status topic has no part unique to this test, so earlier messages may be on it and
  // only the last two are compared. With fewer than two, the unsigned `size() - 2` would wrap,
  // hence the assertion first.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2],
            R"({"hasWarningSensor":false,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":true})");
  EXPECT_EQ(statuses.back(), "");
}

TEST_F(BroadcastTest, ForwardedRequestsWithAndWithoutTool) {
  const std::string tool = test::NextMac();
  // The gateway is set, yet the payload expected below does not carry it.
  ForwardPressModeRequest(tool, {.gateway = "gw", .initiatedVia = "web", .initiatedBy = 3, .activate = true});
  // Unlike an empty `initiatedVia` in a press mode, unset fields are written here: InitiatedBy as
  // 0 and Activate as false.
  ForwardPressModeRequest("", {.initiatedVia = "keyswitch"});
  env().Flush();
  EXPECT_EQ(env().messages.Last("evt2/press_mode_request/" + tool),
            R"({"InitiatedVia":"web","InitiatedBy":3,"Activate":true})");
  EXPECT_EQ(env().messages.Last("evt2/press_mode_request"),
            R"({"InitiatedVia":"keyswitch","InitiatedBy":0,"Activate":false})");
}

TEST_F(BroadcastTest, SweepClearsStaleTopicsOnceAndKeepsRunningPressModes) {
  config::Mode = *config::mode::Parse("cloud");
  const std::string gw = test::NextMac();
  const std::string stale = "gateways/" + gw + "/press_mode/" + test::NextMac();
  const std::string status = "gateways/" + gw + "/press_mode_status";
  models::PressMode running;
  running.toolID = test::NextMac();
  running.gateway = gw;
  running.initiatedVia = "web";
  // The sweep publishes again what the live store holds, so the running press mode has to be
  // stored before it. The stale topic gets no entry there and stays cleared.
  data_store::StorePressMode(running);
  const std::string runningTopic = "gateways/" + gw + "/press_mode/" + running.toolID;
  PressModeActivated(running);
  BroadcastPressModeStatus(gw, enabled(true));
  env().Put(stale, R"({"tool":"x"})", true);
  env().Flush();

  ForceKillPressModes(*env().core);
  env().Flush();
  // The sweep's own "{}" comes back to its subscription. A second "{}" in this list would mean it
  // had answered its own clearing.
  EXPECT_EQ(env().messages.Payloads(stale), (std::vector<std::string>{R"({"tool":"x"})", "{}"}))
      << "the returning \"{}\" is left alone";
  EXPECT_EQ(env().messages.Last(runningTopic), models::ToJson(running)) << "published again after the sweep";
  // The sweep does not republish a status itself, so the topic stays cleared until the next status
  // call.
  EXPECT_EQ(env().messages.Last(status), "{}");
  // The flags are the same as before the sweep; with the old memory intact this call would publish
  // nothing.
  BroadcastPressModeStatus(gw, enabled(true));
  env().Flush();
  EXPECT_EQ(env().messages.Last(status),
            R"({"hasWarningSensor":true,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":false})")
      << "the status memory was reset by the sweep";
  data_store::RemovePressMode(running.toolID);
  BroadcastPressModeStatus(gw, {});
}

}  // namespace
}  // namespace core::broadcasts
