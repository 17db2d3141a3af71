#include "core/lib/grafana/setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/app/helpers/base64.h"
#include "core/app/models/dashboards.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/secrets.h"
#include "core/app/models/settings.h"
#include "core/config/config.h"
#include "core/lib/grafana/testing/grafana_standin.h"

namespace core::grafana {
namespace {

using models::kGrafanaPassword;
using models::kGrafanaPendingPassword;

constexpr const char* kFactory = "factory-default-pw";

class GrafanaSetupTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base class only ends the base's SetUp, so it has to be checked here before the
    // rest is prepared.
    if (IsSkipped()) return;
    // A fixed 32-byte key, set before any test stores a setting.
    models::UseSecretKey(std::string(32, 'k'));
    auto started = test::GrafanaStandIn::Start(kFactory);
    ASSERT_TRUE(started) << started.message();
    grafana = std::move(*started);
    config::Env.App.GrafanaUrl = grafana->Url();
    config::Env.App.GrafanaDefaultPassword = kFactory;
    // The configuration is global; credentials left from another test would hide a set-up that
    // writes none.
    config::Env.App.GrafanaAuth.clear();
  }
  void TearDown() override {
    config::Env.App.GrafanaUrl.clear();
    config::Env.App.GrafanaDefaultPassword.clear();
    config::Env.App.GrafanaAuth.clear();
    DbTest::TearDown();
  }

  Status setup() { return grafana::Setup(models::GetSetting, models::SetSetting); }
  std::string authFor(const std::string& password) { return helpers::BasicAuth("admin", password); }
  void expectNoPasswordLogged() {
    for (const auto& line : Log()) {
      EXPECT_EQ(line.find(kFactory), std::string::npos) << line;
      EXPECT_EQ(line.find(grafana->Password()), std::string::npos) << line;
    }
  }

  std::unique_ptr<test::GrafanaStandIn> grafana;
};

TEST_F(GrafanaSetupTest, FirstStartChangesThePasswordOnceLaterStartsSendNothing) {
  ASSERT_TRUE(setup());
  const std::string password = grafana->Password();
  EXPECT_EQ(grafana->PasswordChanges(), 1);
  EXPECT_EQ(password.size(), 16u);
  // The generated password is made of lowercase letters only: no other character is found.
  EXPECT_EQ(password.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(models::GetSetting(kGrafanaPassword).value(), password);
  EXPECT_EQ(config::Env.App.GrafanaAuth, authFor(password));
  EXPECT_TRUE(Logged("Setting up Grafana..."));
  EXPECT_TRUE(Logged("Grafana password set successfully."));

  // The request count is noted and the credentials are cleared, so the second run must rebuild
  // them from the stored password without sending anything.
  const std::size_t sent = grafana->Requests().size();
  config::Env.App.GrafanaAuth.clear();
  ASSERT_TRUE(setup());
  EXPECT_EQ(grafana->Requests().size(), sent);
  EXPECT_EQ(config::Env.App.GrafanaAuth, authFor(password));
  expectNoPasswordLogged();
}

TEST_F(GrafanaSetupTest, AStoredPasswordIsTrustedWithoutAsking) {
  ASSERT_TRUE(models::SetSetting(kGrafanaPassword, "changed-by-hand"));
  ASSERT_TRUE(setup());
  EXPECT_TRUE(grafana->Requests().empty());
  EXPECT_EQ(config::Env.App.GrafanaAuth, authFor("changed-by-hand"));
}

TEST_F(GrafanaSetupTest, ARefusedChangeKeepsTheFactoryCredentials) {
  // This Grafana has a password other than the factory one, so the change request gets 401 and the
  // final password is not stored.
  grafana = test::GrafanaStandIn::Start("set-elsewhere").value();
  config::Env.App.GrafanaUrl = grafana->Url();
  Status st = setup();
  EXPECT_EQ(st.message(), "request not successful: status 401");
  EXPECT_TRUE(Logged("Could not change grafana password: request not successful: status 401"));
  EXPECT_EQ(config::Env.App.GrafanaAuth, authFor(kFactory));
  EXPECT_EQ(models::GetSetting(kGrafanaPassword).message(), models::kRecordNotFound);
  expectNoPasswordLogged();
}

TEST_F(GrafanaSetupTest, ALostRecordAfterTheChangeIsRecoveredFromThePendingPassword) {
  // Fails only for the final password; the pending one is saved normally, which is the state after
  // a crash between the two writes.
  const SetSettingFn failingFinalSave = [](std::string_view key, std::string_view value) -> Status {
    if (key == kGrafanaPassword) return Error{"disk full"};
    return models::SetSetting(key, value);
  };
  Status st = grafana::Setup(models::GetSetting, failingFinalSave);
  EXPECT_EQ(st.message(), "disk full");
  EXPECT_TRUE(Logged("Could not save grafana password: disk full"));
  const std::string password = grafana->Password();
  EXPECT_EQ(models::GetSetting(kGrafanaPendingPassword).value(), password);

  // The second run finds the pending password, sees that Grafana accepts it and only records it,
  // so the count of changes stays at 1.
  ASSERT_TRUE(setup());
  EXPECT_EQ(grafana->PasswordChanges(), 1);
  EXPECT_EQ(models::GetSetting(kGrafanaPassword).value(), password);
  EXPECT_EQ(config::Env.App.GrafanaAuth, authFor(password));
  expectNoPasswordLogged();
}

TEST_F(GrafanaSetupTest, AFailedChangeIsRetriedWithThePendingPassword) {
  const std::string reachable = grafana->Url();
  // Nothing is expected to listen on port 1, so the change fails after the pending password has
  // been recorded.
  config::Env.App.GrafanaUrl = "http://127.0.0.1:1/grafana";
  EXPECT_FALSE(setup());
  const std::string pending = models::GetSetting(kGrafanaPendingPassword).value();
  EXPECT_EQ(pending.size(), 16u);

  config::Env.App.GrafanaUrl = reachable;
  // The probe with the pending password is refused, as Grafana still has the factory one; the same
  // password is then sent again and no new one is generated.
  ASSERT_TRUE(setup());
  EXPECT_EQ(grafana->Password(), pending);
  EXPECT_EQ(models::GetSetting(kGrafanaPassword).value(), pending);
}

// A failing read stops before anything is generated, and a failing write hits the pending record,
// which comes before the first request. Grafana keeps its password in both cases.
TEST_F(GrafanaSetupTest, SettingsStoreFailuresAreErrorsAndSendNothing) {
  const GetSettingFn brokenRead = [](std::string_view) -> Result<std::string> { return Error{"connection lost"}; };
  EXPECT_EQ(grafana::Setup(brokenRead, models::SetSetting).message(), "connection lost");

  const SetSettingFn brokenWrite = [](std::string_view, std::string_view) -> Status { return Error{"read only"}; };
  EXPECT_EQ(grafana::Setup(models::GetSetting, brokenWrite).message(), "read only");

  EXPECT_TRUE(grafana->Requests().empty());
  EXPECT_EQ(grafana->Password(), kFactory);
}

TEST_F(GrafanaSetupTest, StartUpGivesUpAfterTheLastAttemptAndGoesOn) {
  grafana = test::GrafanaStandIn::Start("set-elsewhere").value();
  config::Env.App.GrafanaUrl = grafana->Url();
  SetUpAtStart(3, std::chrono::milliseconds(0));
  const auto requests = grafana->Requests();
  // Only PUT requests are counted, because the second and third attempts also probe the pending
  // password with a GET.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; }), 3);
  EXPECT_TRUE(Logged("Giving up Grafana setup: request not successful: status 401"));
  ASSERT_NE(models::InstalledDashboards(), nullptr);
  EXPECT_EQ(models::InstalledDashboards()->GenerateSensorGraph(0, "AA:00:00:00:00:01", "BB:00:00:00:00:01").message(),
            "request not successful: status 401");
}

TEST_F(GrafanaSetupTest, StartUpWithoutGrafanaUrlSkipsTheSetUp) {
  config::Env.App.GrafanaUrl.clear();
  // With ten attempts a minute apart, a set-up that did not return early would hold the test for
  // minutes.
  SetUpAtStart(10, std::chrono::milliseconds(60000));
  EXPECT_TRUE(Logged("Grafana is not configured"));
  EXPECT_TRUE(grafana->Requests().empty());
}

}  // namespace
}  // namespace core::grafana
