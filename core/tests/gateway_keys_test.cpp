// `core` in cloud mode rebuilds the broker's gateway key file from the
// database at every start, and ends when it cannot. On a broker of its own,
// like the other tests of the `core` program in cloud mode.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app/models/connect.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/site.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

std::string content(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class GatewayKeysAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    models::test::DropAllTables();
    ASSERT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
    auto location = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    models::Gateway keyed{.identifier = "gw-keyed", .name = "A", .psk = std::string(64, 'c'),
                          .locationID = location.id};
    models::Gateway bare{.identifier = "gw-bare", .name = "B", .locationID = location.id};
    ASSERT_TRUE(models::SaveGateway(keyed).ok());
    ASSERT_TRUE(models::SaveGateway(bare).ok());
    models::Close();
  }

  OwnBroker broker_;
};

TEST_F(GatewayKeysAtStart, TheKeyFileIsRebuiltFromTheDatabase) {
  CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = "cloud"});
  const auto file = core.Dir() / "vol/certs/gateways_psk";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "revoked:" << std::string(64, 'd') << "\n";
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Successfully verified gateway PSK file", 0, 30s)) << core.Output();

  ASSERT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
  auto bare = models::FindGateway("gw-bare");
  models::Close();
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::regex_match(bare->psk, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(content(file), "gw-keyed:" + std::string(64, 'c') + "\ngw-bare:" + bare->psk + "\n");
  // No Docker engine here: the broker is not reloaded, and start-up goes on.
  EXPECT_TRUE(core.WaitForLine("Failed to reload mosquitto:", 0, 5s)) << core.Output();
  EXPECT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0);
}

TEST_F(GatewayKeysAtStart, AFileThatCannotBeWrittenEndsCore) {
  CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = "cloud"});
  // The key file's folder is taken by a plain file.
  std::filesystem::create_directories(core.Dir() / "vol");
  std::ofstream(core.Dir() / "vol/certs") << "not a folder";
  core.Start();
  EXPECT_EQ(core.WaitForExit(30s), 1) << core.Output();
  EXPECT_NE(core.Output().find("Could not verify gateways PSK file:"), std::string::npos) << core.Output();
}

}  // namespace
}  // namespace core::test
