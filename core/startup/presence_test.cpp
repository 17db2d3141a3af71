// The serving core's presence on a broker of its own, as a core about to
// connect sees it: none held, or one cleared by a stop, lets it go on at
// once; one held makes it wait until the holder's connection ends (its will
// clears it); one nobody clears any more (left over from a holder the
// broker never saw go) makes it wait no longer than its bound.

#include "core/startup/presence.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::startup {
namespace {

using namespace std::chrono_literals;

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetupLogger("debug", [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }
  void TearDown() override { log::SetupLogger("", log::Sink{}); }

  // A serving core's client: its will set, its presence announced.
  std::unique_ptr<mqtt_client::Client> serving() {
    auto c = mqtt_client::Client::Connect(
        {.address = broker_.Address(), .clientId = "core_services", .will = PresenceWill()}, nullptr, nullptr);
    EXPECT_TRUE(c.ok()) << c.message();
    if (!c) return nullptr;
    AnnouncePresence(**c);
    return std::move(*c);
  }
  void await() { AwaitPredecessorGone({broker_.Address(), "", ""}, 0s); }
  bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
  std::string logText() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& l : log_) text += l + "\n";
    return text;
  }

  test::OwnBroker broker_;
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

TEST_F(Presence, NoneHeldOrOneClearedAtAStopLetsTheNextCoreGoOn) {
  await();
  auto before = serving();
  ASSERT_TRUE(before);
  ClearPresence(*before);
  EXPECT_TRUE(before->Disconnect());
  await();
  EXPECT_FALSE(logged("still connected")) << logText();
  EXPECT_FALSE(logged("Could not")) << logText();
}

TEST_F(Presence, OneHeldIsWaitedForUntilItsHoldersConnectionEnds) {
  auto before = serving();
  ASSERT_TRUE(before);
  std::thread leaving([&] {
    // Gone without DISCONNECT, as a killed or cut-off core.
    for (int i = 0; i < 600 && !logged("still connected"); ++i) std::this_thread::sleep_for(100ms);
    before.reset();
  });
  await();
  leaving.join();
  EXPECT_TRUE(logged("A core before this one is still connected to the broker")) << logText();
  EXPECT_TRUE(logged("The core before has left the broker")) << logText();
  EXPECT_FALSE(logged("connecting anyway")) << logText();
}

TEST_F(Presence, OneNobodyClearsIsWaitedForNoLongerThanTheBound) {
  auto before = serving();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->Disconnect());  // no will: the presence stays
  await();
  EXPECT_TRUE(logged("still connected to the broker after")) << logText();
}

}  // namespace
}  // namespace core::startup
