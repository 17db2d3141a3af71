/*
 * Switches the operating mode through real requests, with the mode file in a temporary folder and
 * the exit replaced by a counter. Each test looks at three things: the reply, the text of the file
 * and the number of exits. Together they show that a successful switch does all three steps and
 * that a refused or failed one neither writes the file nor ends the process.
 */
#include "core/app/services/gateway_mode_service.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GatewayModeServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    makeSession(makeUser("super@example.com", "password1", "super_admin"), "super-ui");
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui");
    // The process id keeps test processes that run at the same time out of each other's folders;
    // the next line clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("mode-switch-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The default exit would end the test process itself, so a count takes its place.
    service_ = GatewayModeService(client(), ModeSwitchTarget{.root = root_, .exit = [this] { ++exits_; }});
    Start(*service_);
  }
  void TearDown() override {
    // The service is null when SetUp returned early. It is stopped before the folder goes and
    // while the counter its exit function refers to still exists.
    if (service_) service_->Deregister();
    fs::remove_all(root_);
    ApiTest::TearDown();
  }

  fs::path modeFile() const { return root_ / "data/mode.json"; }
  // The file's text; empty when there is none.
  std::string written() const {
    // A file that cannot be opened gives no text, so a missing file and an empty one look alike
    // here.
    std::ifstream in(modeFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  // Atomic because the service may count on another thread while the test polls.
  std::atomic<int> exits_{0};
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(GatewayModeServiceTest, WritesTheModeFileRepliesAndExits) {
  const Json connectionFile = {{"mode", "slim"},          {"cloudAddress", "ssl://cloud.example:8883"},
                               {"gatewayID", "gw-7"},     {"locationID", 12},
                               {"certCSR", "CSR"},        {"certKEY", "KEY"},
                               {"certCRT", "CRT"},        {"rootCaCRT", "CA"},
                               {"psk", "00ff"},           {"unknown", "ignored"}};
  struct Case {
    const char* name;
    const char* action;
    Json body;
    std::string file;
  };
  // The expected text is exact, so it also fixes the order of the keys, the omission of empty
  // values and the loss of unknown keys. Sending "cloud" shows that the body cannot choose the
  // mode.
  const Case cases[] = {
      {"mode forced to slim, empty keys left out", "enable",
       {{"mode", "cloud"}, {"gatewayID", "gw-7"}, {"locationID", 12}, {"psk", ""}},
       R"({"mode":"slim","gatewayID":"gw-7","locationID":12})"},
      {"empty body", "enable", Json::object(), R"({"mode":"slim"})"},
      {"whole connection file", "enable", connectionFile,
       R"({"mode":"slim","cloudAddress":"ssl://cloud.example:8883","gatewayID":"gw-7","locationID":12,)"
       R"("certCSR":"CSR","certKEY":"KEY","certCRT":"CRT","rootCaCRT":"CA","psk":"00ff"})"},
      {"keys in any case", "enable", {{"GATEWAYID", "gw-8"}, {"Psk", "abcd"}},
       R"({"mode":"slim","gatewayID":"gw-8","psk":"abcd"})"},
      {"disable ignores the body", "disable", connectionFile, R"({"mode":"standalone"})"},
  };
  int expectedExits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so the text read later can only come from this request.
    fs::remove(modeFile());
    EXPECT_EQ(ask("super-ui", std::string("cloud_mode/") + c.action, c.body),
              (Json{{"status", "ok"}, {"body", Json::object()}}));
    EXPECT_EQ(written(), c.file);
    // The file holds the gateway's key and pre-shared key.
    EXPECT_EQ(fs::status(modeFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The service exits just after its reply has gone out.
    ++expectedExits;
    // The reply arrives before the exit is counted, so the count is polled for at most 1000 times
    // 10 ms, about 10 s. It ends early once the count is reached.
    for (int i = 0; i < 1000 && exits_ < expectedExits; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exits_, expectedExits);
  }
}

TEST_F(GatewayModeServiceTest, RefusalsLeaveTheFileAndTheProcessAlone) {
  makeSession(makeUser("nobody@example.com", "password1", "default"), "plain-ui");
  struct Case {
    const char* clientId;
    const char* action;
    Json body;
    Json reply;
  };
  // The first two rows have the right role and fail in decoding: the text "12" is not turned into
  // a number. The others are stopped by role or session, whatever the body holds.
  const Case cases[] = {
      {"super-ui", "enable", {{"locationID", "12"}},
       {{"status", "bad_request"}, {"body", {{"errors", "'locationID' is string, not an unsigned integer"}}}}},
      {"super-ui", "enable", {{"psk", 5}},
       {{"status", "bad_request"}, {"body", {{"errors", "'psk' is number, not a string"}}}}},
      {"admin-ui", "enable", Json::object(),
       {{"status", "forbidden"}, {"body", {{"errors", "user cannot enable cloud_mode"}}}}},
      {"admin-ui", "disable", Json::object(),
       {{"status", "forbidden"}, {"body", {{"errors", "user cannot disable cloud_mode"}}}}},
      {"plain-ui", "disable", Json::object(),
       {{"status", "forbidden"}, {"body", {{"errors", "user cannot disable cloud_mode"}}}}},
      {"no-session", "enable", Json::object(),
       {{"status", "unauthorized"}, {"body", {{"errors", "No active session found"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.clientId, std::string("cloud_mode/") + c.action, c.body), c.reply) << c.clientId << " " << c.body;
  }
  // Checked once after all rows, as a single write or exit in any of them would show here.
  EXPECT_FALSE(fs::exists(modeFile()));
  EXPECT_EQ(exits_, 0);
}

TEST_F(GatewayModeServiceTest, AFileThatCannotBeWrittenIsAServerErrorAndTheProcessGoesOn) {
  // A plain file named "data" stops the folder of that name from being made, which works even for
  // a user whom file permissions do not hold back.
  std::ofstream(root_ / "data") << "a file where the folder belongs";
  auto reply = ask("super-ui", "cloud_mode/disable");
  EXPECT_EQ(reply["status"], "server_error") << reply.dump();
  EXPECT_TRUE(reply["body"]["errors"].is_string() && !reply["body"]["errors"].get<std::string>().empty())
      << reply.dump();
  EXPECT_EQ(exits_, 0);
  // Still answering.
  EXPECT_EQ(ask("admin-ui", "cloud_mode/enable")["status"], "forbidden");
}

}  // namespace
}  // namespace core::services
