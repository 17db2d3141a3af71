// The broker's pace of requests to core, on a clock of the test's own; the
// broker-level behaviour is kyv_broker_request_pace_test's.

#include "request_pace.h"

#include <gtest/gtest.h>

#include "core/app/services/request_budget.h"
#include "refusal_reply.h"

namespace kyv::broker {
namespace {

using namespace std::chrono_literals;
using Verdict = RequestPace::Verdict;
using Clock = RequestPace::Clock;

static_assert(RequestPace::kBytesPerSecond == core::services::RequestBudget::kBytesPerSecond &&
                  RequestPace::kBurstBytes == core::services::RequestBudget::kBurstBytes &&
                  RequestPace::kAnswers.capacity == core::services::RequestBudget::kAnswers.capacity &&
                  RequestPace::kAnswers.perSecond == core::services::RequestBudget::kAnswers.perSecond,
              "the broker paces requests and answers refusals as core does");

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

constexpr int kAnswers = static_cast<int>(RequestPace::kAnswers.capacity);

TEST(RequestPace, AFloodIsHeldToThePaceAndItsRefusalsAnsweredWhileItsAnswersLast) {
  RequestPace pace;
  const Clock::time_point t0{};
  // The burst takes sixteen megabytes at once; the next is beyond it, and
  // only the first refusal is to be logged.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pace.Take("flooder", "ui@flooder", kMegabyte, t0).verdict, Verdict::kPass) << i;
  const auto first = pace.Take("flooder", "ui@flooder", kMegabyte, t0);
  EXPECT_EQ(first.verdict, Verdict::kBusy);
  EXPECT_TRUE(first.notice);
  for (int i = 1; i < kAnswers; ++i) {
    const auto refused = pace.Take("flooder", "ui@flooder", kMegabyte, t0);
    EXPECT_EQ(refused.verdict, Verdict::kBusy) << i;
    EXPECT_FALSE(refused.notice) << i;
  }
  // Answers used up: the rest goes unanswered, until one comes back a second later.
  EXPECT_EQ(pace.Take("flooder", "ui@flooder", kMegabyte, t0).verdict, Verdict::kUnanswered);
  EXPECT_EQ(pace.Take("flooder", "ui@flooder", 2 * kMegabyte, t0 + 1s).verdict, Verdict::kBusy);
  // Refused requests take nothing of the pace: what drained since passes.
  EXPECT_EQ(pace.Take("flooder", "ui@flooder", kMegabyte, t0 + 1s).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Take("flooder", "ui@flooder", 100, t0 + 1s).verdict, Verdict::kPass);
  // Another client id has a burst of its own.
  EXPECT_EQ(pace.Take("other", "ui@other", kMiB, t0 + 1s).verdict, Verdict::kPass);
  // Logged again after the gap.
  EXPECT_TRUE(pace.Take("flooder", "ui@flooder", 8 * kMegabyte, t0 + 5s).notice);
}

TEST(RequestPace, AnUploadersRunPassesWholeOnceRestedAndAGiantIsTooLarge) {
  RequestPace pace;
  const Clock::time_point t0{};
  // Eight pictures of a megabyte as Base64, one after the other, and the
  // largest request core takes by default: all pass at once.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pace.Take("uploader", "ui@uploader", 1'400'000, t0).verdict, Verdict::kPass) << i;
  EXPECT_EQ(pace.Take("photographer", "ui@photographer", 8 * kMiB, t0).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Take("photographer", "ui@photographer", 8 * kMiB + 100, t0).verdict, Verdict::kBusy);
  // Drained completely after burst / rate: the full burst again.
  const auto rested = t0 + std::chrono::seconds(RequestPace::kBurstBytes / RequestPace::kBytesPerSecond);
  EXPECT_EQ(pace.Take("photographer", "ui@photographer", RequestPace::kBurstBytes, rested).verdict, Verdict::kPass);
  // Beyond the burst nothing ever passes: refused for its size.
  EXPECT_EQ(pace.Take("giant", "ui@giant", RequestPace::kBurstBytes + 1, t0).verdict, Verdict::kTooLarge);
  EXPECT_EQ(pace.Take("giant", "ui@giant", RequestPace::kBurstBytes, t0).verdict, Verdict::kPass);
}

TEST(RequestPace, ANewClientIdDoesNotRenewItsSendersPace) {
  RequestPace pace;
  const Clock::time_point t0{};
  // Two requests of 7.47 MiB under each new client id: the sender's burst
  // holds two, whatever the id.
  constexpr std::size_t kLarge = 7'833'000;
  EXPECT_EQ(pace.Take("web-1", "ui@10.0.0.5", kLarge, t0).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Take("web-1", "ui@10.0.0.5", kLarge, t0).verdict, Verdict::kPass);
  for (int id = 2; id < 6; ++id) {
    EXPECT_EQ(pace.Take("web-" + std::to_string(id), "ui@10.0.0.5", kLarge, t0).verdict, Verdict::kBusy) << id;
  }
  // Small requests of the same sender have a reserve the large ones left;
  // the same account on another address has a burst of its own.
  constexpr int kSmallInReserve = static_cast<int>(RequestPace::kReserveBytes / RequestPace::kSmallBytes);
  for (int i = 0; i < kSmallInReserve; ++i) {
    EXPECT_EQ(pace.Take("web-6", "ui@10.0.0.5", RequestPace::kSmallBytes, t0).verdict, Verdict::kPass) << i;
  }
  EXPECT_EQ(pace.Take("web-7", "ui@10.0.0.6", kLarge, t0).verdict, Verdict::kPass);
  // A refusal for the client id's pace takes nothing of the sender's.
  EXPECT_EQ(pace.Take("web-7", "ui@10.0.0.6", kLarge, t0).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Take("web-7", "ui@10.0.0.7", kLarge, t0).verdict, Verdict::kBusy);
  EXPECT_EQ(pace.Take("web-8", "ui@10.0.0.7", 2 * kLarge, t0).verdict, Verdict::kPass);
  // The sender's pace comes back with time.
  EXPECT_EQ(pace.Take("web-9", "ui@10.0.0.5", kLarge, t0 + 8s).verdict, Verdict::kPass);
}

TEST(RequestPace, AtMostTheGivenClientIdsAreRememberedDrainedOnesFirst) {
  RequestPace pace(3);
  const Clock::time_point t0{};
  // "a" spends its burst; "b" and "c" send a little and drain within a second.
  ASSERT_EQ(pace.Take("a", "ui@a", RequestPace::kBurstBytes, t0).verdict, Verdict::kPass);
  ASSERT_EQ(pace.Take("b", "ui@b", 100, t0).verdict, Verdict::kPass);
  ASSERT_EQ(pace.Take("c", "ui@c", 100, t0 + 1ms).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 3u);
  // A newcomer makes room by forgetting the drained ones, not "a".
  EXPECT_EQ(pace.Take("d", "ui@d", 100, t0 + 1s).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 2u);
  EXPECT_EQ(pace.Take("a", "ui@a", 2 * kMiB, t0 + 1s).verdict, Verdict::kBusy) << "a's pace was kept";
  // With none drained, the one heard from longest ago goes.
  ASSERT_EQ(pace.Take("e", "ui@e", RequestPace::kBurstBytes, t0 + 1s).verdict, Verdict::kPass);
  ASSERT_EQ(pace.Take("d", "ui@d", RequestPace::kBurstBytes, t0 + 2s).verdict, Verdict::kPass);
  ASSERT_EQ(pace.Take("a", "ui@a", 4 * kMiB, t0 + 3s).verdict, Verdict::kBusy);
  EXPECT_EQ(pace.Take("f", "ui@f", kMegabyte, t0 + 3s).verdict, Verdict::kPass);
  EXPECT_EQ(pace.Remembered(), 3u);
  EXPECT_EQ(pace.Take("e", "ui@e", RequestPace::kBurstBytes, t0 + 3s).verdict, Verdict::kPass) << "e was forgotten";
  EXPECT_EQ(pace.Remembered(), 3u);
}

TEST(RefusalReply, AnsweredOnTheRequestsReplyTopicInTheApisEnvelope) {
  EXPECT_EQ(ReplyTopic("ui-1/7/req/core/factories/3/image/update"), "ui-1/7/res/core/factories/3/image/update");
  EXPECT_EQ(ReplyTopic("ui-1/7/req/core"), "ui-1/7/res/core");
  EXPECT_EQ(BusyReply(), R"({"status":"busy","body":{"errors":"Too many requests waiting, try again"}})");
  EXPECT_EQ(TooLargeReply(20, 10),
            R"({"status":"bad_request","body":{"errors":"Could not parse request: message of 20 bytes is larger than )"
            R"(the limit of 10 bytes"}})");
}

}  // namespace
}  // namespace kyv::broker
