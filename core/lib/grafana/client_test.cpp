#include "core/lib/grafana/client.h"

#include <gtest/gtest.h>

#include "core/app/helpers/base64.h"
#include "core/app/helpers/test_support.h"
#include "core/config/config.h"
#include "core/lib/grafana/generator.h"
#include "core/lib/grafana/testing/grafana_standin.h"

namespace core::grafana {
namespace {

using test::GrafanaStandIn;

TEST(EmbedLinkTest, DropsTheFirstThreeParts) {
  struct Case {
    const char* url;
    std::optional<std::string> dashboard, panel;
  };
  // The cut counts parts and does not look at their names: without a prefix,
  // "/d/AbC123/sensor-dashboard" loses the uid as well. "/d/AbC123" has three parts and
  // "/grafana/d/" an empty fourth one, so neither gives a link.
  const Case cases[] = {
      {"/grafana/d/AbC123/sensor-dashboard", "/d/AbC123/sensor-dashboard?_place=holder",
       "/d/AbC123/sensor-dashboard?panelId=1&fullscreen"},
      {"/d/AbC123/sensor-dashboard", "/d/sensor-dashboard?_place=holder", "/d/sensor-dashboard?panelId=1&fullscreen"},
      {"/grafana/d/AbC123", "/d/AbC123?_place=holder", "/d/AbC123?panelId=1&fullscreen"},
      {"/d/AbC123", std::nullopt, std::nullopt},
      {"/grafana/d/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CreateDashboardResponse reply{.url = c.url};
    EXPECT_EQ(EmbedDashboardUrl(reply), c.dashboard) << c.url;
    EXPECT_EQ(EmbedPanelUrl(reply), c.panel) << c.url;
  }
}

TEST(CreateDashboardResponseTest, DecodesIdUrlAndVersionInAnyCase) {
  // The id is the largest unsigned 64-bit number, which a detour through a signed integer or a
  // double would change.
  auto reply = DecodeCreateDashboardResponse(
      R"({"id":18446744073709551615,"uid":"u","url":"/grafana/d/u/s","status":"success","Version":3})");
  ASSERT_TRUE(reply) << reply.message();
  EXPECT_EQ(reply->id, 18446744073709551615u);
  EXPECT_EQ(reply->url, "/grafana/d/u/s");
  EXPECT_EQ(reply->version, 3);
  // Empty text, no JSON, no object, no id, a negative id, and a url that is not a string.
  for (const char* bad : {"", "not json", "[1]", R"({"url":"/a/d/u/s"})", R"({"id":-1,"url":"/a/d/u/s"})",
                          R"({"id":1,"url":2})"}) {
    EXPECT_FALSE(DecodeCreateDashboardResponse(bad)) << bad;
  }
}

class GrafanaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GrafanaStandIn::Start("secret");
    ASSERT_TRUE(started) << started.message();
    grafana = std::move(*started);
    config::Env.App.GrafanaUrl = grafana->Url();
    config::Env.App.GrafanaAuth = helpers::BasicAuth(kAdminLogin, "secret");
  }
  void TearDown() override {
    config::Env.App.GrafanaUrl.clear();
    config::Env.App.GrafanaAuth.clear();
  }

  std::unique_ptr<GrafanaStandIn> grafana;
  GrafanaDashboards dashboards;
};

TEST_F(GrafanaClientTest, UploadsOverwriteByIdAndLinkFromTheReply) {
  const std::map<std::string, uint32_t> sensors = {{"BB:00:00:00:00:01", 7}};
  auto first = dashboards.GenerateToolGraph(0, "AA:00:00:00:00:01", sensors);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(first->url, "/d/uid1/tool-dashboard-ts-tools-aa-00-00-00-00-01?panelId=1&fullscreen");
  // Passing the id from the first reply makes this an overwrite: still one dashboard, now at
  // version 2. The changed sensor list does not matter for that.
  auto again = dashboards.GenerateToolGraph(first->id, "AA:00:00:00:00:01", {});
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(again->id, first->id);
  ASSERT_EQ(grafana->Dashboards().size(), 1u);
  EXPECT_EQ(grafana->Dashboards().at(first->id)["version"], 2);

  const auto requests = grafana->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/grafana/api/dashboards/db");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Basic " + helpers::BasicAuth("admin", "secret"));
  }
}

TEST_F(GrafanaClientTest, RefusalsAndBadRepliesAreErrors) {
  helpers::testing::CapturedLog log;
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: success
  };
  // 299 is the last status accepted and 300 the first refused. The last two rows have a good
  // status but fail later, one in decoding and one because "/grafana/d" leaves nothing for a link.
  const Case cases[] = {
      {299, R"({"id":5,"url":"/grafana/d/x/y"})", ""},
      {300, R"({"message":"moved"})", "request not successful: status 300"},
      {412, R"({"message":"name-exists"})", "request not successful: status 412"},
      {200, "<html>", "Grafana's reply is not a JSON object"},
      {200, R"({"id":5,"url":"/grafana/d"})", R"(Grafana's dashboard url "/grafana/d" gives no link)"},
  };
  for (const auto& c : cases) {
    grafana->ScriptUploads(c.status, c.body);
    auto got = dashboards.GenerateSensorGraph(0, "AA:00:00:00:00:01", "BB:00:00:00:00:01");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.status << ": " << got.message();
      EXPECT_EQ(got->id, 5u);
      EXPECT_EQ(got->url, "/d/x/y?panelId=1&fullscreen");
    } else {
      EXPECT_FALSE(got) << c.status;
      // EXPECT_FALSE lets the test go on, so the message is read only when there is an error.
      if (!got) {
        EXPECT_EQ(got.message(), c.error);
      }
    }
  }
  // One match over the whole loop: the body of the 412 row is logged once.
  EXPECT_EQ(log.count("Grafana response body: {\"message\":\"name-exists\"}"), 1u);

  config::Env.App.GrafanaAuth = helpers::BasicAuth(kAdminLogin, "wrong");
  grafana = GrafanaStandIn::Start("secret").value();
  config::Env.App.GrafanaUrl = grafana->Url();
  auto refused = dashboards.GenerateSensorGraph(0, "AA:00:00:00:00:01", "BB:00:00:00:00:01");
  EXPECT_EQ(refused.message(), "request not successful: status 401");

  // With the server gone the upload fails in transport. The text depends on the HTTP layer, so
  // just the failure is checked.
  grafana.reset();
  EXPECT_FALSE(dashboards.GenerateSensorGraph(0, "AA:00:00:00:00:01", "BB:00:00:00:00:01"));
}

}  // namespace
}  // namespace core::grafana
