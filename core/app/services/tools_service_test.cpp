#include "core/app/services/tools_service.h"

#include <gtest/gtest.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/devices.h"
#include "core/app/helpers/base64.h"
#include "core/app/services/device_services_test_support.h"
#include "core/config/config.h"
#include "core/lib/grafana/generator.h"
#include "core/lib/grafana/testing/grafana_standin.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

class ToolsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = grafana::test::GrafanaStandIn::Start("secret");
    ASSERT_TRUE(started) << started.message();
    grafana_ = std::move(*started);
    config::Env.App.GrafanaUrl = grafana_->Url();
    config::Env.App.GrafanaAuth = helpers::BasicAuth("admin", "secret");
    grafana::InstallGenerator();
    admin_ = makeUser("admin@example.com", "password1", "admin");
    makeSession(admin_, "admin-ui", "web");
    setMode("standalone");
    service_ = ToolsService(client());
    Start(*service_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there is no service to deregister.
    if (service_) service_->Deregister();
    models::InstallDashboards(nullptr);
    config::Env.App.GrafanaUrl.clear();
    config::Env.App.GrafanaAuth.clear();
    DeviceApiTest::TearDown();
  }

  models::User admin_;
  std::unique_ptr<grafana::test::GrafanaStandIn> grafana_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(ToolsServiceTest, GraphIsGeneratedAgainOnEveryRequest) {
  const std::string tool = liveTool(2);
  auto first = askWithProgress("admin-ui", "tools/" + tool + "/graph/show");
  EXPECT_EQ(statuses(first.progress), (std::vector<std::string>{"generating_dashboard"}));
  ASSERT_EQ(first.reply["status"], "ok") << first.reply;
  const std::string url = first.reply["body"]["url"];
  // rfind from position 0 can match only at the start, so this tests the prefix; the rest of the
  // uid is left open.
  EXPECT_EQ(url.rfind("/d/uid", 0), 0u) << url;
  EXPECT_NE(url.find("?panelId=1&fullscreen"), std::string::npos) << url;

  auto second = askWithProgress("admin-ui", "tools/" + tool + "/graph/show");
  EXPECT_EQ(second.reply["body"]["url"], url);
  // One upload per request: the second answer has the same url but did not come from a cache.
  EXPECT_EQ(grafana_->Requests().size(), 2u);
  const auto dashboards = grafana_->Dashboards();
  ASSERT_EQ(dashboards.size(), 1u);  // the stored id overwrote the same dashboard
  EXPECT_EQ(dashboards.begin()->second["version"], 2);
  EXPECT_EQ(dashboards.begin()->second["panels"][0]["targets"].size(), 8u);

  // Grafana's own error text must not reach the client, which gets the general message instead.
  grafana_->ScriptUploads(500, R"({"message":"database is locked"})");
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/graph/show"),
            (Json{{"status", "server_error"}, {"body", {{"errors", "Could not generate dashboard"}}}}));
}

TEST_F(ToolsServiceTest, RemoveAndUnknownTools) {
  const std::string tool = liveTool(1);
  // The second round shows that removing a tool again is answered "ok" too, not "not_found".
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}));
  }
  const std::string unknown = NextMac();
  // The same body goes to all three paths, though only the firmware update has a use for it. It is
  // a valid one there, so the unknown tool is the sole reason for the refusal.
  for (const char* path : {"/remove", "/graph/show", "/firmware_update"}) {
    EXPECT_EQ(ask("admin-ui", "tools/" + unknown + path, {{"file", "AAAA"}}),
              (Json{{"status", "not_found"}, {"body", {{"errors", "Could not find tool " + unknown}}}}))
        << path;
  }
  // The tool is one that was found above, so the refusal comes from the client id, for which no
  // session was made.
  EXPECT_EQ(ask("nobody", "tools/" + tool + "/remove")["status"], "unauthorized");
}

TEST_F(ToolsServiceTest, FirmwareUpdate) {
  const std::string tool = liveTool(0);
  const std::string path = "tools/" + tool + "/firmware_update";

  // An empty file is refused before the update begins, hence no "started" in the progress. The
  // number sent below is refused with the same status.
  auto empty = askWithProgress("admin-ui", path, {{"file", ""}});
  EXPECT_EQ(empty.reply["status"], "bad_request");
  EXPECT_TRUE(empty.reply["body"]["errors"].contains("file")) << empty.reply;
  EXPECT_TRUE(empty.progress.empty());
  EXPECT_EQ(ask("admin-ui", path, {{"file", 5}})["status"], "bad_request");

  // Another activity on the tool is enough to make it busy. "started" is still published first, so
  // a client can see it and then get "busy" as the final reply.
  ASSERT_TRUE(broadcasts::SetToolActivity(std::string(), tool, models::Activity{.name = "reading"}));
  auto busy = askWithProgress("admin-ui", path, {{"file", "AAAA"}});
  EXPECT_EQ(statuses(busy.progress), (std::vector<std::string>{"started"}));
  EXPECT_EQ(busy.reply, (Json{{"status", "busy"}, {"body", {{"errors", "tool is busy"}}}}));
  // Without this the next update would be answered "busy" as well.
  broadcasts::RemoveToolActivity(std::string(), tool);

  gateway().On("kyv", "updateFirmware",
               Script{.body = {{"FirmwareRevision", "2.1.0"}},
                      .progress = {R"({"status":"uploading","percent":40})", R"({"status":"flashing"})"}});
  // The key is spelled "File" here and "file" elsewhere: both are accepted. In the reply the
  // gateway's "FirmwareRevision" comes back as "firmwareRevision".
  auto done = askWithProgress("admin-ui", path, {{"File", "AAAA"}});
  EXPECT_EQ(done.reply, (Json{{"status", "ok"}, {"body", {{"firmwareRevision", "2.1.0"}}}}));
  // The first status is the service's own; the other two are the gateway's scripted messages, in
  // their order and with extra fields such as the percent kept.
  EXPECT_EQ(statuses(done.progress), (std::vector<std::string>{"started", "uploading", "flashing"}));
  ASSERT_EQ(done.progress.size(), 3u);
  EXPECT_EQ(done.progress[1]["percent"], 40);
  const auto requests = gateway().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().action, "updateFirmware");
  EXPECT_EQ(requests.back().body["file"], "AAAA");

  struct Case {
    const char* gatewayStatus;
    Json reply;
  };
  // A busy gateway is told apart from other gateway errors by its status. The second case gives no
  // body, so only its status is compared.
  for (const Case& c : {Case{"err_kyv_busy", {{"status", "busy"}, {"body", {{"errors", "BLE service is busy"}}}}},
                        Case{"err_kyv_other", {{"status", "server_error"}}}}) {
    gateway().On("kyv", "updateFirmware", Script{.status = c.gatewayStatus});
    auto failed = ask("admin-ui", path, {{"file", "AAAA"}});
    EXPECT_EQ(failed["status"], c.reply["status"]) << c.gatewayStatus;
    if (c.reply.contains("body")) {
      EXPECT_EQ(failed["body"], c.reply["body"]) << c.gatewayStatus;
    }
  }
  // Both failed updates must have given up the busy marker, or the tool would stay locked for
  // later ones.
  EXPECT_TRUE(toolReleased(tool));
}

// A user bound to locations reaches only the tools that a gateway of one
// of them relays; nothing is asked of Grafana or a gateway for another.
TEST_F(ToolsServiceTest, CloudUsersReachOnlyTheToolsOfTheirLocations) {
  // One tool within the user's locations and two outside them; the latter two must be refused
  // alike.
  const auto [own, foreign, silent] = toolsOfBoundAdmin("bound-ui");
  gateway().On("kyv", "updateFirmware", Script{.body = {{"FirmwareRevision", "2.1.0"}}});
  const struct {
    const char* path;
    Json body;
  } actions[] = {
      {"/graph/show", Json::object()},
      {"/firmware_update", {{"file", "AAAA"}}},
      {"/remove", Json::object()},  // last: it takes the tool away
  };
  // All refusals come first, so that the empty request lists below prove that none of them got
  // through. The loop over the user's own tool does reach Grafana and the gateway, and would spoil
  // that check if it ran earlier.
  for (const auto& a : actions) {
    for (const auto& tool : {foreign, silent}) {
      EXPECT_EQ(ask("bound-ui", "tools/" + tool + a.path, a.body),
                (Json{{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + tool}}}}))
          << a.path;
    }
  }
  EXPECT_TRUE(grafana_->Requests().empty());
  EXPECT_TRUE(gateway().Requests().empty());
  // The refused removals must have left both tools in the store.
  EXPECT_TRUE(data_store::FindTool(foreign));
  EXPECT_TRUE(data_store::FindTool(silent));
  for (const auto& a : actions) EXPECT_EQ(ask("bound-ui", "tools/" + own + a.path, a.body)["status"], "ok") << a.path;
}

}  // namespace
}  // namespace core::services
