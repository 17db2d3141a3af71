// `core` started with a secret key that does not open the stored secrets
// (a database restored without its key file): the Grafana set-up says why
// at its first try, naming the key file and what restores it, and again at
// each retry, instead of only when it gives up.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/secrets.h"
#include "core/app/models/settings.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kAttempts = 10;  // the start-up's tries of the Grafana set-up

class SecretKey : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Sealed under the key the database was saved with.
    models::UseSecretKey(std::string(32, 's'));
    ASSERT_TRUE(models::SetSetting(models::kGrafanaPassword, "grafana admin password"));
    models::UseSecretKey("");
  }
};

TEST_F(SecretKey, AKeyThatDoesNotOpenTheStoredSecretsIsNamedAtEveryTry) {
  // Grafana is never reached: the stored password is read first.
  CoreProcess core({.brokerAddress = "tcp://127.0.0.1:1",
                    .operationMode = "standalone",
                    .grafanaUrl = "http://127.0.0.1:1",
                    .grafanaSetupPause = "1"});
  std::filesystem::create_directories(core.Dir() / "data");
  std::ofstream(core.Dir() / models::kSecretKeyFile) << std::string(64, 'e') << "\n";
  core.Start();

  const std::string tried = "Setting up Grafana...";
  const std::string reason = "Could not read grafana password";
  ASSERT_TRUE(core.WaitForLine("Giving up Grafana setup", 0, 60s)) << core.Output();
  const std::string output = core.Output();
  // Said at the first try, before the pause that the second one waits for.
  const auto firstTry = core.WaitForLine(tried, 0, 0s);
  const auto secondTry = firstTry ? core.WaitForLine(tried, *firstTry + 1, 0s) : std::nullopt;
  const auto firstReason = core.WaitForLine(reason, 0, 0s);
  ASSERT_TRUE(firstTry && secondTry && firstReason) << output;
  EXPECT_LT(*firstReason, *secondTry) << output;

  std::istringstream lines(output);
  unsigned reasons = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(reason) == std::string::npos) continue;
    ++reasons;
    EXPECT_NE(line.find("[ERRO]"), std::string::npos) << line;
    EXPECT_NE(line.find("data/secret.key; restore the key file saved with this database"), std::string::npos)
        << line;
  }
  EXPECT_EQ(reasons, kAttempts) << output;
}

}  // namespace
}  // namespace core::test
