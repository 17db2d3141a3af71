#include "core/app/services/gateway_update_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/app/helpers/files.h"
#include "core/lib/docker/testing/docker_standin.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/app/services/upload_test_support.h"
#include "core/tests/support/services.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;
using docker::test::DockerStandIn;
using docker::test::EngineReply;
using test::Json;

const std::string kContainer = "4fa6e0f0c6786287e131c3852c58a2e01cc697a68231826813597e4994f1d6e2";

class GatewayUpdateServiceTest : public test::UploadServiceTest {
 protected:
  void SetUp() override {
    UploadServiceTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own SetUp, so it has to be
    // checked here before the client is used.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    auto engine = DockerStandIn::Start();
    ASSERT_TRUE(engine) << engine.message();
    engine_ = std::move(*engine);
    config::Env.App.DockerSocket = engine_->SocketPath();
    // Becomes the host side of the second bind in the create request,
    // "/opt/kyv:/root/morvale_kyv".
    config::Env.App.InstallationDir = "/opt/kyv";
    mqtt_api::SetClient(&client());
    watcher_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("update-event"));
    ASSERT_TRUE(watcher_);
    // Subscribed before the service starts, so that no event of a test is missed.
    ASSERT_TRUE(watcher_->Subscribe("evt2/gateway_update", 1, events_.Handler()));
    service_ = GatewayUpdateService(client());
    Start(*service_);
  }
  void TearDown() override {
    // events_ is declared after watcher_ and would be destroyed first; resetting the client here
    // keeps it from outliving the inbox its handler feeds.
    watcher_.reset();
    mqtt_api::SetClient(nullptr);
    engine_.reset();
    UploadServiceTest::TearDown();
  }

  struct Answer {
    Json reply;
    std::vector<std::string> progress;
  };
  Answer start(const Json& body) {
    auto topics = sendAll({{"admin-ui", "gateway_update/start", body}});
    Answer a{repliesOn(topics)[0], {}};
    for (const auto& p : messagesOn(topics[0] + "/progress")) a.progress.push_back(p["status"]);
    return a;
  }
  // Whether the update event said the `running` values in this order among
  // the messages from position `from` on.
  bool eventSaid(const std::vector<bool>& wanted, std::size_t from = 0) {
    // Looks for a subsequence and rescans from `from` on each poll. With {true, false} wanted, the
    // messages true, true, false match: the second true is passed over while false is awaited.
    return Eventually([&] {
      std::size_t next = 0;
      auto items = events_.Items();
      for (std::size_t i = from; i < items.size(); ++i) {
        if (next < wanted.size() && items[i].payload == Json{{"running", wanted[next]}}.dump()) ++next;
      }
      return next == wanted.size();
    });
  }
  // Polls up to 1000 times with 10 ms between, so a condition that stays false costs about ten
  // seconds.
  static bool Eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 1000; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> engineCalls() {
    std::vector<std::string> out;
    for (const auto& r : engine_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::unique_ptr<DockerStandIn> engine_;
  std::unique_ptr<mqtt_client::Client> watcher_;
  core::test::Inbox events_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(GatewayUpdateServiceTest, StartLoadsCreatesAndStartsTheUploadedImage) {
  grantCredential("gateway_update/otp");
  upload("f3a9.tar", "ARCHIVE BYTES");
  // The folders in front of the name are ignored: the upload was stored as f3a9.tar and is still
  // found.
  Answer a = start({{"file", "/some/folders/f3a9.tar"}});
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_EQ(a.progress, (std::vector<std::string>{"uploading", "creating_container", "starting_update"}));
  EXPECT_EQ(engineCalls(), (std::vector<std::string>{"POST /images/load", "POST /containers/create",
                                                     "POST /containers/" + kContainer + "/start"}));
  auto calls = engine_->Requests();
  EXPECT_EQ(calls[0].body, "ARCHIVE BYTES");
  EXPECT_EQ(Json::parse(calls[1].body),
            Json::parse(R"({"Image":"kyv/update:latest",
                "Volumes":{"/var/run/docker.sock":{},"/root/morvale_kyv":{}},
                "HostConfig":{"Binds":["/var/run/docker.sock:/var/run/docker.sock","/opt/kyv:/root/morvale_kyv"]}})"));
  EXPECT_TRUE(credentialsEnded());
  EXPECT_TRUE(Removed("vol/uploads/f3a9.tar"));
  EXPECT_TRUE(eventSaid({true}));

  // The first start removed the upload.
  EXPECT_EQ(start({{"file", "f3a9.tar"}}).reply,
            Refused("not_found", "update file not found"));
}

TEST_F(GatewayUpdateServiceTest, InCloudModeTheEventEndsOnceTheUpdateStarted) {
  setMode("cloud");
  upload("u.tar", "ARCHIVE");
  EXPECT_EQ(start({{"file", "u.tar"}}).reply["status"], "ok");
  EXPECT_TRUE(eventSaid({true, false}));
}

TEST_F(GatewayUpdateServiceTest, AnEngineFailureStopsTheUpdateAndRemovesTheUpload) {
  const struct {
    const char* name;
    std::string method, target;
    EngineReply reply;
    std::vector<std::string> progress;
    // Counts the failing call too, so the number also proves that no later step was tried.
    std::size_t calls;
  } cases[] = {
      {"load refused", "POST", "/images/load", {500, R"({"message":"no space"})"}, {"uploading"}, 1},
      {"load without image", "POST", "/images/load", {200, R"({"stream":"nothing"})"}, {"uploading"}, 1},
      {"create refused", "POST", "/containers/create", {409, R"({"message":"conflict"})"},
       {"uploading", "creating_container"}, 2},
      {"start refused", "POST", "/containers/" + kContainer + "/start", {500, R"({"message":"broken"})"},
       {"uploading", "creating_container", "starting_update"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case drops the replies and recorded requests of the case before,
    // which would spoil the call count.
    auto engine = DockerStandIn::Start();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    config::Env.App.DockerSocket = engine_->SocketPath();
    engine_->On(c.method, c.target, c.reply);
    upload("u.tar", "ARCHIVE");
    // Events of earlier cases stay in the inbox; without this mark their true and false would
    // satisfy the check below.
    const std::size_t mark = events_.Items().size();
    Answer a = start({{"file", "u.tar"}});
    EXPECT_EQ(a.reply, Refused("server_error", "Could not initiate update process"));
    EXPECT_EQ(a.progress, c.progress);
    EXPECT_EQ(engine_->Requests().size(), c.calls);
    EXPECT_TRUE(Removed("vol/uploads/u.tar"));
    EXPECT_TRUE(eventSaid({true, false}, mark));
  }
}

TEST_F(GatewayUpdateServiceTest, BadUploadNamesAreRefusedBeforeTheEngineIsCalled) {
  expectUploadNameRefusals("gateway_update/start", Json::object(), "update file not found");
  EXPECT_TRUE(engine_->Requests().empty());
}

TEST_F(GatewayUpdateServiceTest, TheCredentialIsHandedOutEvenWhenItCannotBeStored) {
  expectCredentialWithoutPasswordFolder("gateway_update/otp");
}

TEST_F(GatewayUpdateServiceTest, OnlyAdministratorsMayUpdate) {
  // Both routes are tried, because the credential alone would already let a user upload.
  for (const char* path : {"gateway_update/otp", "gateway_update/start"}) {
    EXPECT_EQ(ask("plain-ui", path, {{"file", "u.tar"}})["status"], "forbidden") << path;
    EXPECT_EQ(ask("nobody", path, {{"file", "u.tar"}})["status"], "unauthorized") << path;
  }
}

}  // namespace
}  // namespace core::services
