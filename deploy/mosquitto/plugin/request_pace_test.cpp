// The broker's pace of requests to core, on a clock of the test's own; the
// broker-level behaviour is kyv_broker_request_pace_test's.

#include "request_pace.h"

#include <gtest/gtest.h>

#include "core/app/services/request_budget.h"

namespace kyv::broker {
namespace {

using namespace std::chrono_literals;
using Verdict = RequestPace::Verdict;
using Clock = RequestPace::Clock;

static_assert(RequestPace::kBytesPerSecond == core::services::RequestBudget::kBytesPerSecond &&
                  RequestPace::kBurstBytes == core::services::RequestBudget::kBurstBytes,
              "the broker paces requests as core does");

constexpr std::size_t kMegabyte = 1'000'000;
constexpr std::size_t kMiB = 1 << 20;

TEST(IsRequestToCore, OnlyTheThirdAndFourthLevelsReqCoreArePaced) {
  struct Case {
    const char* topic;
    bool paced;
  } cases[] = {
      {"ui-1/7/req/core/auth/login", true},
      {"ui-1/7/req/core", true},
      {"vellit/1/req/core/press_mode/start", true},
      {"/7/req/core/x", true},  // an empty client id is still a request's shape
      // core's requests to a gateway's services and their replies
      {"core_services/3/req/00-11-22-33-44-55/kyv/sensor", false},
      {"core_services/3/req/kyv/sensor", false},
      {"core_services/3/res/00-11-22-33-44-55/kyv/sensor", false},
      // replies to clients, gateways' streams, state
      {"ui-1/7/res/core/auth/login", false},
      {"gateways/00-11-22-33-44-55", false},
      {"gateways/00-11-22-33-44-55/packet", false},
      {"evt2/locations/local/tools/t1", false},
      // near misses
      {"ui-1/7/req/corex/auth", false},
      {"ui-1/7/req/cor", false},
      {"ui-1/req/core/auth", false},
      {"ui-1/7/8/req/core/auth", false},
      {"req/core", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRequestToCore(c.topic), c.paced) << c.topic;
}

TEST(RequestPace, AFloodIsHeldToThePaceWhileOtherClientsPass) {
  RequestPace pace;
  const Clock::time_point t0{};
  // The burst takes four megabytes at once; the fifth is beyond it, and
  // only the first refusal is to be told.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pace.Take("flooder", kMegabyte, t0), Verdict::kPass) << i;
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0), Verdict::kHeldNotice);
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0 + 1s), Verdict::kHeld);
  // Held requests take nothing: what drained since passes, and a small
  // request fits what is left.
  EXPECT_EQ(pace.Take("flooder", 400'000, t0 + 2s), Verdict::kPass);
  EXPECT_EQ(pace.Take("flooder", 100, t0 + 2s), Verdict::kPass);
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0 + 2s), Verdict::kHeld);
  // Another client id has a burst of its own.
  EXPECT_EQ(pace.Take("other", kMiB, t0 + 2s), Verdict::kPass);
  // On average kBytesPerSecond: a megabyte every four seconds or so.
  EXPECT_EQ(pace.Take("flooder", 2 * kMegabyte, t0 + 5s), Verdict::kHeldNotice) << "told again after the gap";
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0 + 5s), Verdict::kPass);
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0 + 8s), Verdict::kHeld);
  EXPECT_EQ(pace.Take("flooder", kMegabyte, t0 + 9s), Verdict::kPass);
}

TEST(RequestPace, ALargeRequestPassesOnceTheClientHasRested) {
  RequestPace pace;
  const Clock::time_point t0{};
  // A fresh client id's upload of the largest request passes at once.
  EXPECT_EQ(pace.Take("uploader", kMiB, t0), Verdict::kPass);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pace.Take("uploader", kMiB, t0 + 1s), Verdict::kPass) << i;
  EXPECT_EQ(pace.Take("uploader", kMiB, t0 + 1s), Verdict::kHeldNotice);
  // Drained completely after burst / rate: the full burst again.
  const auto rested = t0 + 1s + std::chrono::seconds(RequestPace::kBurstBytes / RequestPace::kBytesPerSecond);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pace.Take("uploader", kMiB, rested), Verdict::kPass) << i;
  // Beyond the burst nothing ever passes (core refuses it all the same).
  EXPECT_EQ(pace.Take("giant", RequestPace::kBurstBytes + 1, t0), Verdict::kHeldNotice);
  EXPECT_EQ(pace.Take("giant", RequestPace::kBurstBytes, t0), Verdict::kPass);
}

TEST(RequestPace, AtMostTheGivenClientIdsAreRememberedDrainedOnesFirst) {
  RequestPace pace(3);
  const Clock::time_point t0{};
  // "a" spends its burst; "b" and "c" send a little and drain within a second.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pace.Take("a", kMegabyte, t0), Verdict::kPass);
  ASSERT_EQ(pace.Take("b", 100, t0), Verdict::kPass);
  ASSERT_EQ(pace.Take("c", 100, t0 + 1ms), Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 3u);
  // A newcomer makes room by forgetting the drained ones, not "a".
  EXPECT_EQ(pace.Take("d", 100, t0 + 1s), Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 2u);
  EXPECT_EQ(pace.Take("a", kMegabyte, t0 + 1s), Verdict::kHeldNotice) << "a's pace was kept";
  // With none drained, the one heard from longest ago goes.
  ASSERT_EQ(pace.Take("e", 4 * kMegabyte, t0 + 1s), Verdict::kPass);
  ASSERT_EQ(pace.Take("d", 4 * kMegabyte, t0 + 2s), Verdict::kPass);
  ASSERT_EQ(pace.Take("a", kMegabyte, t0 + 3s), Verdict::kHeld);
  EXPECT_EQ(pace.Take("f", kMegabyte, t0 + 3s), Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 3u);
  EXPECT_EQ(pace.Take("e", 4 * kMegabyte, t0 + 3s), Verdict::kPass) << "e was forgotten";
  EXPECT_EQ(pace.Remembered(), 3u);
}

}  // namespace
}  // namespace kyv::broker
