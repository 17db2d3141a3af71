#include "core/app/services/certificates_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app/services/auth_test_support.h"
#include "core/config/config.h"
#include "core/lib/docker/testing/docker_standin.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using docker::test::DockerStandIn;
using docker::test::EngineReply;
using test::Json;
namespace fs = std::filesystem;

// Same names and order as kCertificates; the expected contents below are matched to these files by
// index.
const std::vector<std::string> kFiles = {"public/rootCA.crt", "nginx.crt", "public/opc_ua_self.crt"};
const std::string kStartManager = "/containers/morvale_kyv_manager_1/start";
const std::string kRestartOpcua = "/containers/morvale_kyv_opcua_1/restart";
const std::string kRestartProxy = "/containers/morvale_kyv_reverse-proxy_1/restart";

class CertificatesServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base set-up may skip or fail the test, and the rest needs what it prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = DockerStandIn::Start();
    ASSERT_TRUE(started) << started.message();
    engine_ = std::move(*started);
    config::Env.App.DockerSocket = engine_->SocketPath();
    makeSession(makeUser("super@example.com", "password1", "super_admin"), "super-ui");
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui");
    root_ = fs::temp_directory_path() / ("certs-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The writes below go through ofstream, which does not create folders, and two of the
    // certificates live in "public".
    fs::create_directories(certs() / "public");
    // Three checks 20 ms apart let the cases with missing files fail within a fraction of a second
    // instead of ten minutes.
    service_ = CertificatesService(client(), CertificateRenewal{.root = root_, .checks = 3, .pause = 20ms});
    Start(*service_);
  }
  void TearDown() override {
    // The service is null when SetUp returned early. It is deregistered before the engine it calls
    // goes away.
    if (service_) service_->Deregister();
    engine_.reset();
    fs::remove_all(root_);
    ApiTest::TearDown();
  }

  fs::path certs() const { return root_ / "vol/certs"; }
  void write(const std::string& name, const std::string& text) { std::ofstream(certs() / name) << text; }
  // Each certificate file's content ("-" when missing), in list order.
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& name : kFiles) {
      std::ifstream in(certs() / name);
      std::stringstream text;
      text << in.rdbuf();
      // Only a failed open gives "-"; reading through rdbuf leaves the state of `in` alone, so an
      // empty file gives "".
      out.push_back(in ? text.str() : "-");
    }
    return out;
  }
  // Files of the folder that are not certificates.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(certs())) {
      const auto name = fs::relative(e.path(), certs()).string();
      // A ".previous" copy that a renewal failed to remove or put back would be listed here.
      if (e.is_regular_file() && std::find(kFiles.begin(), kFiles.end(), name) == kFiles.end()) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> engineCalls() {
    std::vector<std::string> out;
    for (const auto& r : engine_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Polls every 20 ms for up to 60 s and returns as soon as the condition holds; the last call
  // decides after a time-out.
  static bool eventually(const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!holds() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return holds();
  }

  std::unique_ptr<DockerStandIn> engine_;
  fs::path root_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(CertificatesServiceTest, RenewsThroughTheManagerAndRestoresTheOldFilesOnFailure) {
  const Json removing = {{"status", "removing_certificates"}};
  const Json generating = {{"status", "generating_certificates"}};
  const std::vector<std::string> oldFiles = {"old CA", "old nginx", "old opcua"};
  const std::vector<std::string> newFiles = {"new CA", "new nginx", "new opcua"};
  struct Case {
    const char* name;
    bool filesBefore;
    long managerStatus;
    std::size_t written;  // new files the manager writes
    Json reply;
    std::vector<std::string> after;
    std::vector<std::string> calls;
  };
  const Json ok = {{"status", "ok"}, {"body", Json::object()}};
  // In the last case nothing could be moved aside, so Restore has nothing to put back and the two
  // files the manager wrote remain. With old files present, the same two are overwritten by the
  // copies.
  const Case cases[] = {
      {"renewed", true, 204, 3, ok, newFiles,
       {"POST " + kStartManager, "POST " + kRestartOpcua, "POST " + kRestartProxy}},
      {"no files before", false, 204, 3, ok, newFiles,
       {"POST " + kStartManager, "POST " + kRestartOpcua, "POST " + kRestartProxy}},
      {"manager does not start", true, 404,  0,
       {{"status", "server_error"}, {"body", {{"errors", "Could not start manager service."}}}}, oldFiles,
       {"POST " + kStartManager}},
      {"two of three files", true, 204, 2,
       {{"status", "server_error"}, {"body", {{"errors", "Could not renew certificate files."}}}}, oldFiles,
       {"POST " + kStartManager}},
      {"two of three files, none before", false, 204, 2,
       {{"status", "server_error"}, {"body", {{"errors", "Could not renew certificate files."}}}},
       {"new CA", "new nginx", "-"}, {"POST " + kStartManager}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case starts with no recorded requests, so engineCalls returns this
    // case's calls alone. The configured socket path has to follow it.
    auto started = DockerStandIn::Start();
    ASSERT_TRUE(started);
    engine_ = std::move(*started);
    config::Env.App.DockerSocket = engine_->SocketPath();
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      fs::remove(certs() / kFiles[i]);
      if (c.filesBefore) write(kFiles[i], oldFiles[i]);
    }
    engine_->On("POST", kStartManager, EngineReply{c.managerStatus, c.managerStatus == 204 ? "" : R"({"message":"no"})"});
    // Runs while the service waits on the start call, so the files are written before its first
    // check for them.
    engine_->Then("POST", kStartManager, [&] {
      // The old files are gone when the manager starts.
      EXPECT_EQ(contents(), (std::vector<std::string>{"-", "-", "-"}));
      // Writes from the front of the list: with 2, the CA and nginx files appear and
      // public/opc_ua_self.crt stays missing.
      for (std::size_t i = 0; i < c.written; ++i) write(kFiles[i], newFiles[i]);
    });
    // The user has the answer before the reverse proxy goes down.
    std::mutex mu;
    // The topic is known only once sendAll returns, while the restart callback may already be
    // running on another thread; until then it sees an empty string and keeps polling.
    std::string replyTopic;  // guarded by mu
    std::atomic<bool> answeredBeforeRestart = false, proxyRestarted = false;
    engine_->Then("POST", kRestartProxy, [&] {
      // Holds the restart back for up to 1200 x 50 ms = 60 s. If the service restarted the proxy
      // before replying, the reply could not arrive in that time and the flag would stay false.
      for (int i = 0; i < 1200 && !answeredBeforeRestart; ++i) {
        std::string topic;
        {
          std::lock_guard lock(mu);
          topic = replyTopic;
        }
        answeredBeforeRestart = !topic.empty() && !messagesOn(topic).empty();
        if (!answeredBeforeRestart) std::this_thread::sleep_for(50ms);
      }
      // Set last, so that whoever sees it true also sees the final value of answeredBeforeRestart.
      proxyRestarted = true;
    });
    TakeLog();
    const auto topics = sendAll({{"super-ui", "certificates/renew"}});
    {
      std::lock_guard lock(mu);
      replyTopic = topics[0];
    }
    EXPECT_EQ(repliesOn(topics), (std::vector<Json>{c.reply}));
    EXPECT_EQ(messagesOn(topics[0] + "/progress"), (std::vector<Json>{removing, generating}));
    // Three calls mean a successful renewal, the only outcome with restarts. Waiting for the
    // proxy's restart also makes sure that the call list compared below is complete.
    if (c.calls.size() == 3) {
      // The restarts follow the reply.
      EXPECT_TRUE(eventually([&] { return proxyRestarted.load(); }));
      EXPECT_TRUE(answeredBeforeRestart);
    }
    EXPECT_EQ(engineCalls(), c.calls);
    EXPECT_EQ(contents(), c.after);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // With no files before, each move fails and logs this warning; with all three present, none
    // does.
    EXPECT_EQ(Logged("Could not remove certificate:"), !c.filesBefore);
  }
}

TEST_F(CertificatesServiceTest, OnlySuperAdminsRenew) {
  // The file has to survive both refusals, and the engine must not be called. "admin-ui" has a
  // session but lacks the right, while SetUp makes no session for "nobody", hence the two
  // different statuses.
  write("nginx.crt", "current");
  EXPECT_EQ(ask("admin-ui", "certificates/renew"),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user cannot renew certificates"}}}}));
  EXPECT_EQ(ask("nobody", "certificates/renew")["status"], "unauthorized");
  EXPECT_TRUE(engine_->Requests().empty());
  // Index 1 is nginx.crt, the one file written above.
  EXPECT_EQ(contents()[1], "current");
}

}  // namespace
}  // namespace core::services
