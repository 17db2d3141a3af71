/*
 * Asks the coupler check over the broker and compares the raw payloads, because the answers are
 * not envelopes. A separate reader client collects replies in an inbox, and each question waits
 * for the one on its own topic. The registry is changed between questions to show that the answer
 * follows it.
 */
#include "core/app/services/proxy_service.h"

#include <gtest/gtest.h>

#include "core/app/services/registry_test_support.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using test::Json;

class ProxyServiceTest : public test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Subscribed before the service starts and before a question is sent, so no reply can slip by
    // unseen.
    ASSERT_TRUE(reader_->Subscribe("+/+/res/core/fieldbus_couplers/+/verify", 0, raw_.Handler()).ok());
    service_ = ProxyService(client());
    Start(*service_);
  }

  // The reply payload exactly as published; none when no reply comes.
  std::optional<std::string> verify(const std::string& coupler, const std::string& payload = "{}") {
    // A fresh number for each question gives each reply its own topic. Otherwise an earlier answer
    // about the same coupler, still in the inbox, could be taken for the new one.
    const std::string id = std::to_string(++asked_);
    const std::string path = "fieldbus_couplers/" + coupler + "/verify";
    EXPECT_TRUE(client().Publish("vellit-x/" + id + "/req/core/" + path, payload, 0, false));
    return rawReply("vellit-x/" + id + "/res/core/" + path);
  }
  std::optional<std::string> rawReply(const std::string& topic) {
    // Replies arrive asynchronously, so the inbox is polled every 5 ms until the deadline.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& d : raw_.Items())
        if (d.topic == topic) return d.payload;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  core::test::Inbox raw_;
  std::shared_ptr<MQTTServiceMethods> service_;
  int asked_ = 0;
};

TEST_F(ProxyServiceTest, AnswersBareTrueOrFalseWithoutASession) {
  const std::string uuid = "0f8e2a4c-6b1d-4e3f-9a7b-5c2d1e0f3a4b";
  models::test::MakeCoupler(uuid, hall_.id);
  struct Case {
    std::string coupler;
    std::string answer;
  };
  const Case cases[] = {
      {uuid, "true"},
      {"0F8E2A4C-6B1D-4E3F-9A7B-5C2D1E0F3A4B", "false"},  // case-sensitive
      {uuid.substr(1), "false"},
      {"unknown", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.coupler), c.answer) << c.coupler;
}

TEST_F(ProxyServiceTest, FollowsTheRegistryAtEveryQuestion) {
  // Registered, deleted, then registered again at another location: the answer turns each time, so
  // it is not remembered from an earlier question and does not depend on the location.
  auto coupler = models::test::MakeCoupler("c0ffee00-0000-4000-8000-000000000001", hall_.id);
  EXPECT_EQ(verify(coupler.identifier), "true");
  ASSERT_TRUE(models::DeleteFieldbusCoupler(coupler).ok());
  EXPECT_EQ(verify(coupler.identifier), "false");
  models::test::MakeCoupler(coupler.identifier, yard_.id);
  EXPECT_EQ(verify(coupler.identifier), "true");
}

TEST_F(ProxyServiceTest, AFailedLookupRefusesTheCoupler) {
  auto coupler = models::test::MakeCoupler("c0ffee00-0000-4000-8000-000000000002", hall_.id);
  // The coupler stays registered while its table is renamed away, so a "false" here can only come
  // from the failed query.
  exec(R"(ALTER TABLE "fieldbus_couplers" RENAME TO "fieldbus_couplers_away")");
  EXPECT_EQ(verify(coupler.identifier), "false");
  // The check above is an EXPECT, which does not end the test, so the table gets its name back
  // even when that check fails.
  exec(R"(ALTER TABLE "fieldbus_couplers_away" RENAME TO "fieldbus_couplers")");
  EXPECT_TRUE(Logged("Could not lookup fieldbus couplers"));
}

TEST_F(ProxyServiceTest, OnlyOneTopicLevelNamesTheCouplerAndTheEnvelopeMustParse) {
  models::test::MakeCoupler("a", hall_.id);
  // Two levels have no subscriber: nothing answers, while the next question is.
  EXPECT_TRUE(client().Publish("vellit-x/deep/req/core/fieldbus_couplers/a/b/verify", "{}", 0, false));
  EXPECT_EQ(verify("a"), "true");
  EXPECT_EQ(rawReply("vellit-x/deep/res/core/fieldbus_couplers/a/b/verify"), std::nullopt);

  // The handler only publishes a boolean. An envelope therefore shows that a payload that does not
  // parse is answered before the handler is reached.
  auto refused = verify("a", "not json");
  ASSERT_TRUE(refused);
  auto envelope = Json::parse(*refused);
  EXPECT_EQ(envelope["status"], "bad_request");
  EXPECT_TRUE(envelope["body"]["errors"].get<std::string>().starts_with("Could not parse request: "));
}

}  // namespace
}  // namespace core::services
