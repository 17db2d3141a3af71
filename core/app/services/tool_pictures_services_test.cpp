// The coordinates and images services over the broker and the database,
// with the gateways' services stand-in taking the configuration writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <thread>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/configs.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/services/tool_coordinates_service.h"
#include "core/app/services/tool_images_service.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

using test::kOk;

class ToolPicturesTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before the session and broker are used.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui", "web");
    makeSession(makeUser("plain@example.com", "password1", "default"), "plain-ui", "web");
    events_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("events"));
    ASSERT_TRUE(events_);
    // Subscribed before the services start, so no announcement of theirs can be missed.
    ASSERT_TRUE(events_->Subscribe("evt2/tools/#", 1, inbox_.Handler()));
    coordinates_ = ToolCoordinatesService(client());
    images_ = ToolImagesService(client());
    Start(*coordinates_);
    Start(*images_);
  }
  void TearDown() override {
    // Some tests check that a picture file does not exist, so files must not be left over from one
    // test to the next.
    std::filesystem::remove_all("data/tool_images");
    DeviceApiTest::TearDown();
  }

  // The sensor's configuration as its gateway last reported it.
  void reportConfig(const std::string& sensor) {
    // Passes the report straight to the store's receiver instead of sending it through the broker.
    // XPos and YPos start at 1, a pair no test writes, so a position that was not replaced would
    // show.
    data_store::SensorConfigReceived(
        client(), {.topic = "gateways/local/sensors/" + sensor + "/config",
                   .payload = R"({"SerialNumber":7,"Name":"Spring","XPos":1,"YPos":1,"PressureWarning":90})"});
    // The report may not be stored yet when the call returns, so this polls for up to 500 x 20 ms
    // = 10 s.
    for (int i = 0; i < 500 && !data_store::SensorConfigStored(sensor); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(data_store::SensorConfigStored(sensor)) << sensor;
  }

  // The last payload on the topic; nullopt when none came within `limit`.
  std::optional<std::string> lastOn(const std::string& topic, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // Counts the sleeps, not the clock, so the real wait can be somewhat longer than the limit. It
    // returns at the first message found, which may be an older one when a newer one is still on
    // its way; callers that expect a change wrap it in eventually().
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
      // Searched from the newest message back, since the inbox keeps the earlier ones on the same
      // topic too.
      for (const auto& m : inbox_.Items() | std::views::reverse)
        if (m.topic == topic) return m.payload;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Written positions by sensor: {XPos, YPos}.
  std::map<std::string, std::pair<int, int>> writes() {
    // Built from the requests the gateway received, whatever it answered, so a write that the
    // gateway refused is listed as well. A later write to the same sensor replaces the earlier
    // one.
    std::map<std::string, std::pair<int, int>> out;
    for (const auto& r : gateway().Requests()) {
      if (r.action != "writeConfig") continue;
      const auto& c = r.body["config"];
      // The key is the sensor's address without the leading "sensor/". A position missing from the
      // configuration reads 9999, which makes the comparison fail instead of throwing.
      out[r.resource.substr(std::string("sensor/").size())] = {c.value("XPos", 9999), c.value("YPos", 9999)};
    }
    return out;
  }

  core::test::Inbox inbox_;
  // Declared after inbox_ and so destroyed before it: the client's handler feeds the inbox.
  std::unique_ptr<mqtt_client::Client> events_;
  std::shared_ptr<MQTTServiceMethods> coordinates_, images_;
};

TEST_F(ToolPicturesTest, PlacesAreAnnouncedAndWrittenIntoEachSensor) {
  const auto tool = liveTool(3);
  const auto s = sensorsOf(tool);
  for (const auto& mac : s) reportConfig(mac);
  // The entries differ in key case, side and fractions. Halves round away from zero and the bottom
  // side is written negative: 99.5 and 12.5 on the bottom become -100 and -13, while 12.5 and 0.4
  // on the top become 13 and 0.
  const Json body{{s[0], {{"x", 99.5}, {"y", 12.5}, {"position", "bottom"}}},
                  {s[1], {{"X", 12.5}, {"Y", 0.4}, {"Position", "top"}}},
                  {s[2], {{"x", 0}, {"y", 100}, {"position", "top"}}}};
  auto answer = askWithProgress("admin-ui", "tools/" + tool + "/coordinates/update", body);
  EXPECT_EQ(answer.reply, kOk);
  std::vector<std::pair<int, int>> progress;
  for (const auto& p : answer.progress) {
    EXPECT_EQ(p["status"], "configuring");
    // Stored as int, which drops any fraction: two of three sensors is 66.6 percent and reads 66.
    progress.push_back({p["count"], p["percent"]});
  }
  // One message before the first sensor and one after each, so three sensors give four.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}, {1, 33}, {2, 66}, {3, 100}}));
  EXPECT_EQ(writes(), (std::map<std::string, std::pair<int, int>>{
                          {s[0], {-100, -13}}, {s[1], {13, 0}}, {s[2], {0, 100}}}));

  auto announced = lastOn("evt2/tools/" + tool + "/coordinates");
  ASSERT_TRUE(announced);
  // The announcement keeps the positions as sent, unrounded and without a sign for the side, but
  // with lower-case keys.
  EXPECT_EQ(Json::parse(*announced), (Json{{s[0], {{"x", 99.5}, {"y", 12.5}, {"position", "bottom"}}},
                                          {s[1], {{"x", 12.5}, {"y", 0.4}, {"position", "top"}}},
                                          {s[2], {{"x", 0}, {"y", 100}, {"position", "top"}}}}));
  for (const auto& mac : s) EXPECT_TRUE(sensorReleased(mac)) << mac;
}

TEST_F(ToolPicturesTest, OneInvalidEntryRefusesTheWholeRequest) {
  const auto tool = liveTool(2);
  const auto s = sensorsOf(tool);
  for (const auto& mac : s) reportConfig(mac);
  const std::string stranger = NextMac();
  // 100.4 would round to 100, yet it is refused: the range is checked on the value as sent. The
  // third entry is wrong in two ways, an address that is not the tool's and an unknown side, and
  // both have to be reported.
  const Json body{{s[0], {{"x", 100.4}, {"y", 5}, {"position", "top"}}},
                  {s[1], {{"x", 5}, {"y", 5}, {"position", "top"}}},
                  {stranger, {{"x", 5}, {"y", 5}, {"position", "side"}}}};
  auto reply = ask("admin-ui", "tools/" + tool + "/coordinates/update", body);
  EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
  const auto& errors = reply["body"]["errors"];
  EXPECT_EQ(errors[s[0]].size(), 1u);
  EXPECT_TRUE(errors[s[0]].contains("x")) << errors.dump();
  EXPECT_TRUE(errors[s[1]].is_null()) << errors.dump();
  EXPECT_TRUE(errors[stranger].contains("sensor")) << errors.dump();
  EXPECT_TRUE(errors[stranger].contains("position")) << errors.dump();
  // The entry for s[1] was valid, but it is not written either.
  EXPECT_TRUE(writes().empty());

  // An entry that is not an object is refused like one with bad values.
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/coordinates/update", {{s[0], "left"}})["status"], "bad_request");
  EXPECT_EQ(ask("plain-ui", "tools/" + tool + "/coordinates/update", Json::object())["status"], "forbidden");
  const std::string unknown = NextMac();
  EXPECT_EQ(ask("admin-ui", "tools/" + unknown + "/coordinates/update", Json::object()),
            (Json{{"status", "not_found"}, {"body", {{"errors", "Could not find tool " + unknown}}}}));
  // Announcements go out before the reply; a refused request makes none.
  EXPECT_FALSE(lastOn("evt2/tools/" + tool + "/coordinates", std::chrono::seconds(1)));
}

TEST_F(ToolPicturesTest, SensorsThatCannotBeWrittenAreSkipped) {
  const auto tool = liveTool(3);
  const auto s = sensorsOf(tool);
  reportConfig(s[1]);
  reportConfig(s[2]);  // s[0] never reported a configuration
  // Marks s[1] as busy with another activity, which keeps the service from writing to it.
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), s[1], models::Activity{.name = "updating"}));
  // The gateway gets this request and answers with an error, so s[2] fails later than the other
  // two.
  gateway().On("kyv", "writeConfig", Script{.status = "err_kyv_write"}, "sensor/" + s[2]);
  Json body = Json::object();
  for (const auto& mac : s) body[mac] = {{"x", 50}, {"y", 50}, {"position", "top"}};
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/coordinates/update", body), kOk);
  broadcasts::RemoveSensorActivity(std::string(), s[1]);
  // s[2] is listed because its request reached the gateway; the other two were skipped before any
  // request went out.
  EXPECT_EQ(writes(), (std::map<std::string, std::pair<int, int>>{{s[2], {50, 50}}}));
  EXPECT_TRUE(sensorReleased(s[2]));

  // No entry: the announcement is cleared and nothing is written.
  gateway().Reset();
  auto answer = askWithProgress("admin-ui", "tools/" + tool + "/coordinates/update", Json::object());
  EXPECT_EQ(answer.reply, kOk);
  // With no sensors, the message sent before the first one is the only progress.
  ASSERT_EQ(answer.progress.size(), 1u);
  EXPECT_EQ(answer.progress[0]["count"], 0);
  // The earlier announcement may be in before the clearing one.
  EXPECT_TRUE(eventually([&] { return lastOn("evt2/tools/" + tool + "/coordinates") == ""; }));
  EXPECT_TRUE(writes().empty());
}

TEST_F(ToolPicturesTest, PicturesAreStoredAsSentAndAnnouncedPerSide) {
  const auto tool = liveTool();
  std::string file = tool;
  // The file name holds the tool's address without its colons.
  std::erase(file, ':');
  for (const char* side : {"top", "bottom"}) {
    // The side is part of the text, so a mix-up of the two files or topics would show.
    const std::string picture = std::string("aGVsbG8=") + side;
    EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/images/" + side + "/update", {{"image", picture}}), kOk) << side;
    std::ifstream stored("data/tool_images/tool_" + file + "_" + side);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), picture) << side;
    auto announced = lastOn("evt2/tools/" + tool + "/images/" + side);
    ASSERT_TRUE(announced) << side;
    EXPECT_EQ(*announced, R"({"image":")" + picture + R"("})") << side;  // the bytes peers read
  }
  // The key is accepted in upper case too, and an empty picture is a valid update.
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/images/top/update", {{"Image", ""}}), kOk);
  EXPECT_TRUE(eventually([&] { return lastOn("evt2/tools/" + tool + "/images/top") == ""; }));  // cleared

  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/images/top/update", {{"image", 5}})["status"], "bad_request");
  EXPECT_EQ(ask("plain-ui", "tools/" + tool + "/images/top/update", {{"image", "x"}})["status"], "forbidden");
  const std::string unknown = NextMac();
  EXPECT_EQ(ask("admin-ui", "tools/" + unknown + "/images/top/update", {{"image", "x"}})["status"], "not_found");
}

// A user bound to locations places sensors and pictures only on the tools
// that a gateway of one of them relays.
TEST_F(ToolPicturesTest, CloudUsersChangeOnlyTheToolsOfTheirLocations) {
  const auto [own, foreign, silent] = toolsOfBoundAdmin("bound-ui");
  // One sensor per tool is enough, as each coordinates request below names just the first one.
  // With the configurations stored, a missing write can't be put down to a missing report.
  for (const auto& tool : {own, foreign, silent}) reportConfig(sensorsOf(tool).front());
  const struct {
    const char* action;  // after "tools/<tool>/"
    // A plain function pointer is enough, as the lambdas below capture nothing.
    Json (*body)(const std::string& sensor);
  } actions[] = {
      {"coordinates/update",
       [](const std::string& sensor) { return Json{{sensor, {{"x", 50}, {"y", 50}, {"position", "top"}}}}; }},
      {"images/top/update", [](const std::string&) { return Json{{"image", "aGVsbG8="}}; }},
      {"images/bottom/update", [](const std::string&) { return Json{{"image", "aGVsbG8="}}; }},
  };
  for (const auto& a : actions) {
    for (const auto& tool : {foreign, silent}) {
      EXPECT_EQ(ask("bound-ui", "tools/" + tool + "/" + a.action, a.body(sensorsOf(tool).front())),
                (Json{{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + tool}}}}))
          << a.action;
    }
    EXPECT_EQ(ask("bound-ui", "tools/" + own + "/" + a.action, a.body(sensorsOf(own).front())), kOk) << a.action;
  }
  // Compared as a whole map, so a write to a sensor of either refused tool would fail it.
  EXPECT_EQ(writes(), (std::map<std::string, std::pair<int, int>>{{sensorsOf(own).front(), {50, 50}}}));
  for (const auto& tool : {foreign, silent}) {
    std::string file = tool;
    std::erase(file, ':');
    for (const char* side : {"top", "bottom"}) {
      // The refusal has to come before the file is written, not just before the reply.
      EXPECT_FALSE(std::filesystem::exists("data/tool_images/tool_" + file + "_" + side)) << tool << " " << side;
    }
  }
}

}  // namespace
}  // namespace core::services
