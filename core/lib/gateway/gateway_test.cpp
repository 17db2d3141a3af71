#include "core/lib/gateway/gateway.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "core/config/config.h"
#include "core/config/testing/scratch.h"
#include "core/lib/docker/testing/docker_standin.h"
#include "core/lib/log/log.h"

namespace core::gateway {
namespace {

namespace fs = std::filesystem;

// Log lines gathered by the sink; both the sink and Count take mu, so other threads can log while
// a test counts.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;

  std::size_t Count(const std::string& text) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

Lines& logLines() {
  // The static sets the logger up on the first call only; the object is never deleted, so the
  // sink's pointer stays valid to the end.
  static Lines* l = [] {
    auto* made = new Lines();  // the logger's sink for the whole program
    log::SetupLogger("DEBUG", [made](std::string_view line) {
      std::lock_guard lock(made->mu);
      made->lines.emplace_back(line);
    });
    return made;
  }();
  return *l;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { logLines(); }
  void TearDown() override {
    config::Mode = *config::mode::Parse("standalone");
    config::Env = config::Config{};
  }
  fs::path cpuinfo(const std::string& content) { return dir_.write("cpuinfo", content); }

  core::test::ScratchDir dir_;
};

TEST_F(GatewayTest, IdentifierIsTheLowerCaseSerialOrTheFallback) {
  struct Case {
    std::string cpuinfo;
    std::string identifier;
  } cases[] = {
      {"processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 00000000ABCDEF12\nModel\t: Pi\n", "00000000abcdef12"},
      {"serial: a: b\n", "a"},  // the text up to the next ": "
      {"SERIAL NUMBER : X1\nSerial\t: Y2\n", "x1"},  // the first line that names one
      {"serial number\n", kFallbackIdentifier},      // no ": "
      {"Serial\t: \n", kFallbackIdentifier},          // empty
      {"processor\t: 0\n", kFallbackIdentifier},     // none
  };
  for (const auto& c : cases) EXPECT_EQ(IdentifierFromCpuinfo(cpuinfo(c.cpuinfo)), c.identifier) << c.cpuinfo;
  // Taken after the loop, because three of its cases log this warning too.
  const auto before = logLines().Count("Could not read CPU serial, is this a legitimate gateway?");
  EXPECT_EQ(IdentifierFromCpuinfo(dir_.path() / "missing"), kFallbackIdentifier);
  EXPECT_EQ(logLines().Count("Could not read CPU serial, is this a legitimate gateway?"), before + 1);
  EXPECT_FALSE(ReadCPUSerial(dir_.path() / "missing").ok());
}

TEST_F(GatewayTest, OutsideCloudModeTheIdentifierIsKept) {
  const std::string first = DeviceIdentifier();
  // The serial depends on the machine running the test, so only the fallback or a text without
  // capitals can be demanded.
  EXPECT_TRUE(first == kFallbackIdentifier || std::regex_match(first, std::regex("[^A-Z]+"))) << first;
  EXPECT_EQ(DeviceIdentifier(), first);
}

TEST_F(GatewayTest, InCloudModeTheIdentifierComesFromTheCloudAddress) {
  config::Mode = *config::mode::Parse("cloud");
  config::Env.Cloud.Address = "ssl://cloud.kyv.example:8883";
  // The address has 28 bytes, one more than a multiple of three, so the encoding would end in "=="
  // if the padding were kept.
  EXPECT_EQ(DeviceIdentifier(), "c3NsOi8vY2xvdWQua3l2LmV4YW1wbGU6ODg4Mw");
  config::Env.Cloud.Address = "";
  const auto before = logLines().Count("Could not create cloud identifier");
  EXPECT_EQ(DeviceIdentifier(), kFallbackCloudIdentifier);
  EXPECT_EQ(logLines().Count("Could not create cloud identifier"), before + 1);
}

TEST_F(GatewayTest, UpdateContainerMountsTheSocketAndTheInstallation) {
  auto engine = docker::test::DockerStandIn::Start();
  ASSERT_TRUE(engine) << engine.message();
  config::Env.App.DockerSocket = (*engine)->SocketPath();
  // A configured directory is bound as it is, without a warning; an empty one is replaced by the
  // default, with one warning.
  struct Case {
    std::string dir;
    std::string bound;
    bool warned;
  } cases[] = {{"/opt/kyv", "/opt/kyv", false}, {"", "/home/admin/morvale_kyv", true}};
  for (const auto& c : cases) {
    config::Env.App.InstallationDir = c.dir;
    const auto warnings = logLines().Count("Could not find installation directory! Assuming /home/admin/morvale_kyv");
    EXPECT_EQ(CreateUpdateContainer("kyv/update:3"),
              "4fa6e0f0c6786287e131c3852c58a2e01cc697a68231826813597e4994f1d6e2");
    auto requests = (*engine)->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/containers/create");
    // Compared as text, so the order of the members counts as well.
    EXPECT_EQ(requests.back().body,
              R"({"Image":"kyv/update:3","Volumes":{"/var/run/docker.sock":{},"/root/morvale_kyv":{}},)"
              R"("HostConfig":{"Binds":["/var/run/docker.sock:/var/run/docker.sock",")" +
                  c.bound + R"(:/root/morvale_kyv"]}})");
    EXPECT_EQ(logLines().Count("Could not find installation directory! Assuming /home/admin/morvale_kyv"),
              warnings + (c.warned ? 1 : 0));
  }
  // One line for each of the two cases; no other test here uses this image name.
  EXPECT_EQ(logLines().Count("Creating Gateway-Update container from kyv/update:3"), 2u);
}

TEST_F(GatewayTest, KYVVersionIsTheConfiguredOne) {
  config::Env.Versions.KYV = "2.7.0";
  EXPECT_EQ(KYVVersion(), "2.7.0");
}

}  // namespace
}  // namespace core::gateway
