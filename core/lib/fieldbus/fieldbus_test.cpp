/*
 * Tests the application file in a scratch directory and the requests against simulated gateway
 * services, which record what they receive and answer by script. The AppFile tests call the file
 * functions alone; the FieldbusTest ones run SwitchApp and Version through the real request path.
 * Each test passes its own file path, so the default one below the working directory stays
 * untouched.
 */
#include "core/lib/fieldbus/fieldbus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/testing/scratch.h"
#include "core/lib/cloud/testing/gateway_services_fixture.h"
#include "core/lib/mqtt_api/request.h"

namespace core::fieldbus {
namespace {

namespace fs = std::filesystem;
using simulator::Script;

class AppFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "app.txt"; }

  core::test::ScratchDir dir_;
};

TEST_F(AppFile, NameIsReadTrimmedAndDefaultsToEthercat) {
  EXPECT_EQ(GetAppName(file()), "ethercat");  // missing
  std::ofstream(file()) << "profinet\n";
  EXPECT_EQ(GetAppName(file()), "profinet");
  std::ofstream(file()) << "  ethercat \t";
  EXPECT_EQ(GetAppName(file()), "ethercat");
}

TEST_F(AppFile, WrittenWholeWithoutALineEnd) {
  ASSERT_TRUE(WriteAppFile("profinet", file()));
  // Written over the first name on purpose: appending would leave "profinetethercat".
  ASSERT_TRUE(WriteAppFile("ethercat", file()));
  std::ifstream in(file());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ethercat");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // open() takes the umask's bits off 0755, so the expected mode depends on the process: 0755 with
  // mask 022, 0750 with 027. umask() can only be read by setting it, hence the 0 and the immediate
  // restore.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
}

TEST(AppValidation, ExactNamesOnly) {
  struct Case {
    std::string name;
    std::string code;  // empty: valid
  } cases[] = {{"ethercat", ""}, {"profinet", ""}, {"", "validation_required"}, {"EtherCAT", "validation_in_invalid"},
               {"modbus", "validation_in_invalid"}};
  for (const auto& c : cases) {
    auto errors = App{c.name}.Validate();
    if (c.code.empty()) {
      EXPECT_TRUE(errors.empty()) << c.name;
      continue;
    }
    // ASSERT, because at("app") below would throw on an empty map. One error also shows that an
    // empty name reports just the missing value, not a failed In check as well.
    ASSERT_EQ(errors.size(), 1u) << c.name;
    ASSERT_TRUE(errors.contains("app"));
    EXPECT_EQ(std::get<i18n::CodedError>(errors.at("app")).code, c.code) << c.name;
  }
}

class FieldbusTest : public cloud::test::GatewayServicesTest {
 protected:
  fs::path file() const { return dir_.path() / "app.txt"; }

  core::test::ScratchDir dir_;
};

TEST_F(FieldbusTest, SwitchWritesTheFileThenAsksTheLocalService) {
  ASSERT_TRUE(SwitchApp("profinet", file()));
  EXPECT_EQ(GetAppName(file()), "profinet");
  auto got = services().Requests();
  ASSERT_EQ(got.size(), 1u);
  // The empty text stands for the local gateway.
  EXPECT_EQ(got[0].gateway, "");
  EXPECT_EQ(got[0].service, "fieldbus");
  EXPECT_EQ(got[0].resource, "fieldbus");
  EXPECT_EQ(got[0].action, "switch");
  // The name is absent from the payload; the service has to take it from the file.
  EXPECT_EQ(got[0].payload, R"({"body":null})");
}

TEST_F(FieldbusTest, AnUnwritableFileSendsNothing) {
  // O_CREAT makes the file but not its folder, so open() fails here.
  Status st = SwitchApp("profinet", dir_.path() / "missing-folder" / "app.txt");
  EXPECT_EQ(st.message(), kAppFileUnwritable);
  EXPECT_TRUE(services().Requests().empty());
}

TEST_F(FieldbusTest, SwitchWithoutAnswerTimesOutAfterThreeSeconds) {
  services().On("fieldbus", "switch", Script{.silent = true});
  // Taken before the call, and from the steady clock, so that a change of the system time cannot
  // shorten or stretch the measured wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SwitchApp("ethercat", file()).message(), mqtt_api::kRequestTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FieldbusTest, VersionsAreTheReplyTexts) {
  // The second case sends a number and leaves a key out, and both read as empty. The third has an
  // error status, yet its "9" still arrives beside the error: callers can get texts and an error
  // together.
  struct Case {
    Script script;
    Versions want;
  } cases[] = {
      {Script{.body = {{"version", "1.0"}, {"ethercatVersion", "2.0"}, {"profinetVersion", "3.0"}}},
       {"1.0", "2.0", "3.0", {}}},
      {Script{.body = {{"version", 1}, {"ethercatVersion", "2.0"}}}, {"", "2.0", "", {}}},
      {Script{.status = "error", .body = {{"version", "9"}}}, {"9", "", "", Error{"service responded with status 'error'"}}},
  };
  for (const auto& c : cases) {
    services().On("fieldbus", "show", c.script, "version");
    auto got = Version();
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.ethercatVersion, c.want.ethercatVersion);
    EXPECT_EQ(got.profinetVersion, c.want.profinetVersion);
    EXPECT_EQ(got.error.message(), c.want.error.message());
  }
}

}  // namespace
}  // namespace core::fieldbus
