// Call-off scopes: they nest, a request inside a called-off one ends as
// cancelled, and on a suspending pool a scope stays with the task that made
// it while that task pauses and other tasks run on its worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

#include "core/app/helpers/try_delayed.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/request.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_api {
namespace {

using namespace std::chrono_literals;

TEST(CancelScope, ScopesNestAndEachEndBringsBackTheOuterOne) {
  std::stop_source outer, inner;
  EXPECT_FALSE(CancelScope::Current().stop_possible());
  {
    const CancelScope a(outer.get_token());
    EXPECT_EQ(CancelScope::Current(), outer.get_token());
    {
      const CancelScope b(inner.get_token());
      EXPECT_EQ(CancelScope::Current(), inner.get_token());
    }
    EXPECT_EQ(CancelScope::Current(), outer.get_token());
  }
  EXPECT_FALSE(CancelScope::Current().stop_possible());
}

class CancelScopeRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_BROKER();
    client_ = test::ConnectClient(*test::BrokerAddress(), test::UniqueName("core_services"));
    ASSERT_TRUE(client_);
    SetClient(client_.get());
  }
  void TearDown() override { SetClient(nullptr); }

  // A request nobody answers, ended by its time-out unless called off.
  static Status unanswered(int seconds) {
    return RequestWithTimeout(test::UniqueName("nobody"), "x", "show", Json::object(), seconds).error;
  }

  std::unique_ptr<mqtt_client::Client> client_;
};

TEST_F(CancelScopeRequests, ARequestInsideACalledOffScopeIsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  const CancelScope scope(stop.get_token());
  EXPECT_EQ(unanswered(30).message(), kRequestCancelled);
}

// One worker: a sequence pauses between tries inside its scope, another
// task's request waits on the same worker meanwhile, and the sequence is
// called off. The other request is not, and no task after them finds a scope.
TEST_F(CancelScopeRequests, AScopeStaysWithItsTaskWhileItPausesAndOthersRunOnItsWorker) {
  mqtt_client::TaskPool pool(1, mqtt_client::TaskPool::kUnbounded, mqtt_client::TaskPool::kUnbounded,
                             mqtt_client::TaskPool::Waits::kSuspend);
  std::stop_source sequence;
  std::atomic<bool> sequenceEnded{false}, ownScopeAfterPause{false};
  pool.Post("sequence", [&] {
    const CancelScope calledOff(sequence.get_token());
    (void)helpers::TryDelayed(2, 1h, [] { return Status(Error{"the gateway failed"}); }, sequence.get_token());
    ownScopeAfterPause = CancelScope::Current() == sequence.get_token();
    sequenceEnded = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }));

  std::atomic<bool> otherInScope{true};
  std::optional<Status> other;
  std::atomic<bool> otherEnded{false};
  pool.Post("other", [&] {
    otherInScope = CancelScope::Current().stop_possible();
    other = unanswered(10);
    otherEnded = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 2; }));
  sequence.request_stop();
  ASSERT_TRUE(test::Eventually([&] { return sequenceEnded.load() && otherEnded.load(); }));
  EXPECT_TRUE(ownScopeAfterPause);
  EXPECT_FALSE(otherInScope);
  EXPECT_EQ(other->message(), kRequestTimedOut);

  std::atomic<int> laterInScope{-1};
  pool.Post("later", [&] { laterInScope = CancelScope::Current().stop_possible() ? 1 : 0; });
  ASSERT_TRUE(test::Eventually([&] { return laterInScope.load() >= 0; }));
  EXPECT_EQ(laterInScope.load(), 0);
}

}  // namespace
}  // namespace core::mqtt_api
