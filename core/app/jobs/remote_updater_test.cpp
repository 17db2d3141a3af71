#include "core/app/jobs/remote_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/device_services_test_support.h"
#include "core/config/testing/scratch.h"

namespace core::jobs {
namespace {

namespace fs = std::filesystem;
using models::test::MakeFactory;
using models::test::MakeGateway;
using models::test::MakeLocation;
using simulator::Script;

// The first line of a stored firmware file, with the same three fields the update request is
// expected to carry. SetUp puts the image after the newline.
const std::string kStored = R"({"VersionSoftware":"2.0","VersionHardware":"hw1","SHA256SUM":"ab12"})";

// Cloud mode with a firmware store in a fresh working directory, gateways
// "gw-a" and "gw-b" at one location and "gw-c" at another, and the live
// gateways and press modes each case sets up removed after it.
class RemoteUpdaterTest : public services::test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // Returning here leaves previous_ empty, which TearDown takes as the sign that the working
    // directory was not changed.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("cloud");
    previous_ = fs::current_path();
    // The job names its firmware files by the relative path vol/uploads/firmware, so the scratch
    // directory has to be the working directory before it runs.
    fs::current_path(dir_.path());
    dir_.write("vol/uploads/firmware/hw1", kStored + "\nIMAGE");
    // Has no VersionSoftware, which is what makes the job call the file corrupt.
    dir_.write("vol/uploads/firmware/hw-corrupt", R"({"VersionHardware":"hw-corrupt","SHA256SUM":"x"})" "\n");
    auto factory = MakeFactory("Plant");
    auto hall = MakeLocation("Hall", factory.id);
    auto yard = MakeLocation("Yard", factory.id);
    MakeGateway("gw-a", hall.id);
    MakeGateway("gw-b", hall.id);
    MakeGateway("gw-c", yard.id);
  }
  void TearDown() override {
    forget();
    if (!previous_.empty()) fs::current_path(previous_);
    DeviceApiTest::TearDown();
  }

  // No live gateway, no press mode, no recorded request.
  void forget() {
    // A hello with an empty payload takes the gateway out of the live ones.
    for (const auto& g : data_store::Gateways()) data_store::GatewayHelloReceived({"gateways/" + g.gatewayID, ""});
    for (const auto& tool : tools_) data_store::RemovePressMode(tool);
    tools_.clear();
    gateway().Reset();
  }

  // The defaults match the stored firmware's hardware and include the feature the job asks for, so
  // without a press mode the version alone decides whether a request follows.
  void announce(const std::string& gateway, const std::string& version, const std::string& hardware = "hw1",
                const std::vector<std::string>& features = {"PressMode", "RemoteUpdate"}) {
    mqtt_api::Json hello{{"GatewayID", gateway}, {"Connected", "true"}, {"FeatureList", features},
                         {"Version", version},   {"Hardware", hardware}};
    data_store::GatewayHelloReceived({"gateways/" + gateway, hello.dump()});
  }
  void pressMode(const std::string& gateway) {
    models::PressMode p;
    // Press modes are removed by tool, so each gets a fresh address and is remembered in tools_
    // for forget().
    p.toolID = NextMac();
    p.gateway = gateway;
    data_store::StorePressMode(p);
    tools_.push_back(p.toolID);
  }
  // One run with the update requests made before it returns.
  void run() {
    // The dispatcher calls each request at once in this thread, so a case can count them after
    // Perform without waiting.
    RemoteUpdaterJob([](std::function<void()> request) { request(); }).Perform();
  }

 private:
  core::test::ScratchDir dir_;
  fs::path previous_;
  std::vector<std::string> tools_;
};

// The stored version is 2.0, so 1.0 and 3.0 are both asked and 2.0 is not: a difference counts,
// not the order. gw-a and gw-b share Hall, so a press mode on gw-b holds gw-a back, while those on
// gw-c in Yard and on the unregistered gw-x do not. gw-x has no location to compare, so a press
// mode elsewhere stops it, and with none running it is asked.
TEST_F(RemoteUpdaterTest, AsksEveryGatewayWithAnotherVersionAndNoPressModeNearby) {
  const struct {
    const char* name;
    std::string gateway, version, hardware;
    std::vector<std::string> features;
    std::vector<std::string> pressModesOn;
    bool asked;
    std::string logged;
  } cases[] = {
      {"older version", "gw-a", "1.0", "hw1", {"RemoteUpdate"}, {}, true,
       "Updating gw-a (hw1) firmware to version 2.0 ..."},
      {"newer version", "gw-a", "3.0", "hw1", {"RemoteUpdate"}, {}, true, "Updating gw-a"},
      {"same version", "gw-a", "2.0", "hw1", {"RemoteUpdate"}, {}, false, ""},
      {"no feature", "gw-a", "1.0", "hw1", {"PressMode"}, {}, false, ""},
      {"no stored file", "gw-a", "1.0", "hw9", {"RemoteUpdate"}, {}, false, ""},
      {"no version", "gw-a", "", "hw1", {"RemoteUpdate"}, {}, false,
       "Gateway 'gw-a' did not report its version. Not updating."},
      {"corrupt file", "gw-a", "1.0", "hw-corrupt", {"RemoteUpdate"}, {}, false,
       "Firmware file 'vol/uploads/firmware/hw-corrupt' is corrupt. Software Version not found."},
      {"own press mode", "gw-a", "1.0", "hw1", {"RemoteUpdate"}, {"gw-a"}, false,
       "Location of 'gw-a' has active press mode(s). Not updating."},
      {"press mode at the location", "gw-a", "1.0", "hw1", {"RemoteUpdate"}, {"gw-b"}, false,
       "Location of 'gw-a' has active press mode(s)."},
      {"press mode elsewhere", "gw-a", "1.0", "hw1", {"RemoteUpdate"}, {"gw-c", "gw-x"}, true, "Updating gw-a"},
      {"unregistered, press mode elsewhere", "gw-x", "1.0", "hw1", {"RemoteUpdate"}, {"gw-c"}, false,
       "Could not determine press mode status of 'gw-x'. Not updating. gateway 'gw-x' not found"},
      {"unregistered, no press mode", "gw-x", "1.0", "hw1", {"RemoteUpdate"}, {}, true, "Updating gw-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    announce(c.gateway, c.version, c.hardware, c.features);
    for (const auto& g : c.pressModesOn) pressMode(g);
    // Drops what earlier rows logged, so that Logged() matches lines of this run only.
    TakeLog();
    run();
    auto got = gateway().Requests();
    // An ASSERT, because got[0] is read below and must exist.
    ASSERT_EQ(got.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(got[0].gateway, c.gateway);
      EXPECT_EQ(got[0].service, "firmware");
      EXPECT_EQ(got[0].resource, "update");
      EXPECT_EQ(got[0].action, "check");
      EXPECT_EQ(got[0].body, (simulator::Json{{"VersionSoftware", "2.0"}, {"VersionHardware", "hw1"},
                                               {"SHA256SUM", "ab12"}}));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // The rows share one fixture: a gateway left live would be asked again in the next row and
    // spoil its count.
    forget();
  }
}

TEST_F(RemoteUpdaterTest, AFailedRequestIsLoggedAndAskedAgainNextRun) {
  gateway().On("firmware", "check", Script{.status = "err_busy", .body = {{"errors", "busy"}}});
  announce("gw-c", "1.0");
  run();
  // The service's own reason is logged beside the outcome.
  EXPECT_TRUE(Logged("Request failed with status: err_busy. Message: 'busy'"));
  EXPECT_TRUE(Logged("Could not update gw-c (hw1) firmware to version 2.0:"));
  // gw-c still reports 1.0 after the failure, so the second run finds the same difference and asks
  // again, which makes two requests.
  run();
  EXPECT_EQ(gateway().Requests().size(), 2u);
}

TEST_F(RemoteUpdaterTest, RequestsRunOnTheSharedRequestPool) {
  announce("gw-a", "1.0");
  announce("gw-c", "1.5");
  // Counts the finished requests, so that none outlives the stand-in.
  std::mutex mu;
  std::condition_variable changed;
  int finished = 0;
  RemoteUpdaterJob([&](std::function<void()> request) {
    // The request is copied, since the dispatcher's parameter is gone when the pool runs the task.
    // The counter, the mutex and the condition are taken by reference, so the case has to wait for
    // both tasks before it ends.
    RemoteUpdaterJob::PostToRequestPool([&, request] {
      request();
      std::lock_guard lock(mu);
      ++finished;
      // Notified with the lock held, so the waiting thread cannot go on and destroy the condition
      // variable during this call.
      changed.notify_all();
    });
  }).Perform();
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 2; }));
  std::vector<std::string> asked;
  for (const auto& r : gateway().Requests()) asked.push_back(r.gateway);
  // The two pool tasks may finish in either order.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"gw-a", "gw-c"}));
}

}  // namespace
}  // namespace core::jobs
