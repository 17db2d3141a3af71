// `core` as a child process under hostile input over the real broker: deep
// nesting, oversized payloads, bad UTF-8 and a flood of bogus logins. Each is
// refused or absorbed, and `core` goes on answering with bounded memory.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/user.h"
#include "core/app/services/request_budget.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::size_t kMemoryBound = 200u << 20;

// A cheap request any client may make: relogin with a token nobody has.
Json cheapRequest(ApiAsker& asker) { return asker.Ask("auth/relogin", R"({"body":{"token":"nobody"}})"); }

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    // A broker of its own: another `core` on the shared one would take over
    // the client id "core_services".
    ASSERT_TRUE(broker_.Start());
    core_ = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(),
                                                             .operationMode = "standalone",
                                                             .maxQueuedRequestBytes = requestBudget_});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
    asker_ = std::make_unique<ApiAsker>(broker_.Address(), "hostile");
  }
  std::string address() const { return broker_.Address(); }
  std::string requestBudget_;  // empty: the default
  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> asker_;
};

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(HostileInputTest, RefusedAndStillAnswering) {
  struct Case {
    const char* name;
    std::string payload;
    const char* error;  // part of body.errors
  };
  const Case cases[] = {
      {"deep body", R"({"body":{"email":)" + deep(100000) + "}}", "nested deeper than"},
      {"deep extra", R"({"extra":)" + deep(100000) + R"(,"body":{}})", "nested deeper than"},
      {"over the request size", R"({"body":{"email":")" + std::string(9 << 20, 'x') + R"("}})",
       "larger than the limit of 8454144 bytes"},
      {"bad UTF-8", "{\"body\":{\"email\":\"\xff\xfe\"}}", "Could not parse request"},
      {"bad UTF-8 outside strings", "{\"body\":\xc3(}", "Could not parse request"},
      // Our words, not the JSON library's with the bytes it read last.
      {"cut short", R"({"body":{"email":"secret)", "not valid JSON (at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = asker_->Ask("auth/login", c.payload);
    ASSERT_TRUE(reply.is_object()) << core_->Output();
    EXPECT_EQ(reply["status"], "bad_request");
    const std::string errors = reply["body"]["errors"].dump();
    EXPECT_NE(errors.find("Could not parse request: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    EXPECT_EQ(errors.find("json.exception"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
    ASSERT_TRUE(core_->Running());
    EXPECT_EQ(cheapRequest(*asker_)["status"], "unauthorized");
  }

  // Gateway packets: refused by the store with its ERROR line.
  const std::string mac = "AA:BB:CC:00:00:01";
  const std::string topic = "gateways/local/tools/AA:BB:CC:00:00:00/sensors/" + mac;
  for (const auto& payload : {R"({"SNr":)" + deep(100000) + "}", R"({"SNr":")" + std::string(1 << 20, 'x') + "\"}",
                              std::string("{\"name\":\"\xff\"}")}) {
    auto before = core_->WaitForLine("Could not add '" + mac + "'", 0, 0s);
    std::size_t from = before ? *before + 1 : 0;
    ASSERT_TRUE(asker_->Client().Publish(topic, payload, 0, false));
    EXPECT_TRUE(core_->WaitForLine("Could not add '" + mac + "' to sensors store", from)) << core_->Output();
    ASSERT_TRUE(core_->Running());
  }
  EXPECT_EQ(cheapRequest(*asker_)["status"], "unauthorized");
  EXPECT_LT(core_->ResidentBytes(), kMemoryBound);
  // INFO is uncoloured, so its lines carry no colour sequence at all.
  const std::string output = core_->Output();
  ASSERT_NE(output.find("[INFO]"), std::string::npos);
  for (std::size_t at = output.find("[INFO]"); at != std::string::npos; at = output.find("[INFO]", at + 1)) {
    const std::size_t lineEnd = output.find('\n', at);
    EXPECT_EQ(output.substr(at, lineEnd - at).find('\x1b'), std::string::npos) << output.substr(at, lineEnd - at);
  }
}

// A small budget of request bytes: one client's share is 1,000,000 bytes.
class QueuedRequestBytes : public HostileInputTest {
 protected:
  void SetUp() override {
    requestBudget_ = "4000000";
    HostileInputTest::SetUp();
  }
};

// How many of the requests `sent` got a reply, and how many of those "busy";
// looked for once the asker's later requests were answered.
std::pair<int, int> answeredAndBusy(ApiAsker& asker, const std::vector<int>& sent, const std::string& path) {
  int answered = 0, busy = 0;
  for (int n : sent) {
    auto reply = asker.Reply(n, path, 0s);
    if (reply.is_null()) continue;
    ++answered;
    busy += reply["status"] == "busy";
  }
  return {answered, busy};
}

const std::string kLargeRelogin = R"({"extra":")" + std::string(1'010'000, 'x') + R"(","body":{"token":"nobody"}})";

TEST_F(QueuedRequestBytes, RequestsBeyondTheBudgetAreRefusedAndMemoryStaysBounded) {
  // Within the request size limit, beyond the client's share.
  auto reply = asker_->Ask("auth/relogin", kLargeRelogin);
  ASSERT_TRUE(reply.is_object()) << core_->Output();
  EXPECT_EQ(reply["status"], "busy");
  EXPECT_EQ(reply["body"]["errors"], "Too many requests waiting, try again");
  // A flood of them is refused the same way, answered while the client
  // id's answers last and unanswered beyond, and takes no memory.
  const auto floodStart = std::chrono::steady_clock::now();
  std::vector<int> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(asker_->Send("auth/relogin", kLargeRelogin));
  // Requests within the share are taken in as before.
  EXPECT_EQ(asker_->Ask("auth/relogin", R"({"body":{"token":"nobody"}})", 60s)["status"], "unauthorized");
  const auto [answered, busy] = answeredAndBusy(*asker_, sent, "auth/relogin");
  EXPECT_EQ(answered, busy);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  EXPECT_LE(busy, services::RequestBudget::kAnswers.capacity + services::RequestBudget::kAnswers.perSecond * seconds);
  EXPECT_LT(busy, 300) << "a flood's answers are bounded";
  EXPECT_LT(core_->ResidentBytes(), kMemoryBound);
}

TEST_F(HostileInputTest, FloodersOfLargeRequestsAreRefusedWhileAnotherClientIsAnswered) {
  // Three times a client id's burst each.
  constexpr int kFlooders = 4, kEach = 48;
  std::vector<std::unique_ptr<ApiAsker>> flooders;
  std::vector<std::vector<int>> sent(kFlooders);
  for (int i = 0; i < kFlooders; ++i) flooders.push_back(std::make_unique<ApiAsker>(address(), "flooder"));
  const auto floodStart = std::chrono::steady_clock::now();
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kFlooders; ++i) sent[i].push_back(flooders[i]->Send("auth/relogin", kLargeRelogin));
  }
  EXPECT_EQ(cheapRequest(*asker_)["status"], "unauthorized") << core_->Output();
  // Each flooder is answered "busy" once its pace is spent, and beyond its
  // answers its requests go unanswered; replies still under way get a few
  // seconds.
  for (int i = 0; i < kFlooders; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Eventually([&] { return answeredAndBusy(*flooders[i], sent[i], "auth/relogin").second > 0; }, 60s));
  }
  std::this_thread::sleep_for(2s);
  // What the pace takes in and the answers to its refusals both grow by the
  // second, so the bound counts the seconds the flood lasted: a slow machine
  // that spreads it out may see every request answered.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  const double taken =
      (services::RequestBudget::kBurstBytes + services::RequestBudget::kBytesPerSecond * seconds) / kLargeRelogin.size();
  const double refusals = services::RequestBudget::kAnswers.capacity + services::RequestBudget::kAnswers.perSecond * seconds;
  for (int i = 0; i < kFlooders; ++i) {
    SCOPED_TRACE(i);
    const auto [answered, busy] = answeredAndBusy(*flooders[i], sent[i], "auth/relogin");
    EXPECT_LE(answered - busy, taken);
    EXPECT_LE(busy, refusals);
  }
  EXPECT_TRUE(core_->Running());
  EXPECT_LT(core_->ResidentBytes(), kMemoryBound);
}

TEST_F(HostileInputTest, ABogusLoginFloodDelaysNeitherIntakeNorOtherRequests) {
  ApiAsker flooder(address(), "hostile");
  std::atomic<bool> stop{false};
  // Sensor packets of one device keep coming while the flood goes on.
  std::thread packets([&] {
    auto c = ConnectClient(address(), UniqueName("gateway"));
    const std::string topic = "gateways/local/tools/AA:BB:CC:00:01:00/sensors/AA:BB:CC:00:01:01";
    while (!stop) {
      c->Publish(topic, R"({"SNr":1,"press":10.5,"temp":21,"batt":3.6,"rssi":-60})", 0, false);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<int> flood;
  for (int i = 0; i < 1000; ++i) {
    const std::string email = "nobody" + std::to_string(i % 20) + "@example.com";
    flood.push_back(flooder.Send("auth/login", R"({"body":{"email":")" + email + R"(","password":"guess"}})"));
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(cheapRequest(*asker_)["status"], "unauthorized");
  const auto answeredIn = std::chrono::steady_clock::now() - asked;
  // Another device's packet is taken in meanwhile: its refusal is logged.
  ASSERT_TRUE(asker_->Client().Publish("gateways/local/tools/AA:BB:CC:00:02:00/sensors/AA:BB:CC:00:02:01",
                                       R"({"SNr":"not a number"})", 0, false));
  EXPECT_TRUE(core_->WaitForLine("Could not add 'AA:BB:CC:00:02:01' to sensors store")) << core_->Output();
  stop = true;
  packets.join();
  // Well short of the seconds that 1,000 bcrypt checks would take.
  EXPECT_LT(answeredIn, 3s);
  EXPECT_TRUE(core_->Running());
  // Once ten of its logins were refused, the client id backs off, however
  // fast the flood came in: its next login gets no password check.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto [answered, busy] = answeredAndBusy(flooder, flood, "auth/login");
        return answered - busy >= 10;
      },
      60s));
  EXPECT_EQ(flooder.AskBody("auth/login", {{"email", "nobody@example.com"}, {"password", "guess"}})["status"], "busy");
  EXPECT_TRUE(core_->WaitForLine("refused without a password check")) << "the back-off held the flood";
}

// An administrator's values of any length: each answered as an invalid value
// of its field, on the request's own stack.
class HostileValues : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.Start());
    core_ = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = mode_});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
    asker_ = std::make_unique<ApiAsker>(broker_.Address(), "admin");
    auto user = models::NewUser(UniqueName("admin") + "@example.com", "unused password");
    user.role = "super_admin";
    ASSERT_TRUE(user.Save());
    ASSERT_TRUE(models::GenerateSession(asker_->Id(), user, std::nullopt).Save());
  }
  std::string mode_ = "standalone";
  OwnBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> asker_;
};

// In cloud mode, which has the site registry.
class HostileValuesInCloud : public HostileValues {
 protected:
  void SetUp() override {
    mode_ = "cloud";
    HostileValues::SetUp();
  }
};

TEST_F(HostileValues, LongNumbersGetTheirFieldsValidationErrorAndCoreLives) {
  const std::string digits = "1" + std::string(2999, '0');
  const Json notAnInteger = {{"value", "must be an integer number"}};
  struct Case {
    const char* name;
    const char* path;
    std::string value;  // JSON
    Json errors;
  };
  const Case cases[] = {
      {"3,000 digits as text", "settings/alarm_count_threshold/update", "\"" + digits + "\"", notAnInteger},
      {"100,000 digits as text", "settings/warning_count_threshold/update", "\"1" + std::string(99999, '0') + "\"",
       notAnInteger},
      // Beyond a double's range: the JSON reader refuses it.
      {"3,000 digits as a number", "settings/alarm_count_threshold/update", digits,
       "Could not parse request: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = asker_->Ask(c.path, R"({"body":{"value":)" + c.value + "}}");
    ASSERT_TRUE(reply.is_object()) << "no reply\n" << core_->Output();
    EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.errors) << reply.dump();
    ASSERT_TRUE(core_->Running()) << core_->Output();
  }
  EXPECT_EQ(core_->Output().find("Stack overflow"), std::string::npos);
  auto stored = asker_->Ask("settings/alarm_count_threshold/update", R"({"body":{"value":"7"}})");
  EXPECT_EQ(stored["status"], "ok") << stored.dump();
  EXPECT_EQ(stored["body"]["value"], 7);
}

// PostgreSQL's text cannot hold a NUL and a C string ends at it: a text
// holding one is refused naming its field, in any service, and a NUL byte
// after the envelope is no end of the text. Nothing is stored cut short.
TEST_F(HostileValuesInCloud, TextsHoldingNulAreRefusedNamingTheirFieldAndNothingIsStored) {
  using namespace std::string_literals;
  const std::string mac = "AA:BB:CC:00:03:01";
  struct Case {
    const char* name;
    std::string path;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"texts of a record", "factories/create", R"({"body":{"name":"m\u0000n","city":"C\u0000D"}})",
       "Could not parse request: 'name' holds a NUL character"},
      {"a nested text", "tools/" + mac + "/coordinates/update",
       R"({"body":{")" + mac + R"(":{"x":1,"y":2,"position":"top\u0000"}}})",
       "Could not parse request: '" + mac + ".position' holds a NUL character"},
      {"a text of a list", "tools/" + mac + "/add_sensors", R"({"body":{"sensors":["AA:BB:CC:00:03:02","\u0000"]}})",
       "Could not parse request: 'sensors.1' holds a NUL character"},
      {"a user's field", "users/create", R"({"body":{"email":"n@example.com\u0000x","role":"admin",)"
       R"("password":"password1","confirmPassword":"password1"}})",
       "Could not parse request: 'email' holds a NUL character"},
      {"a credential", "auth/login", R"({"body":{"email":"a\u0000@example.com","password":"p"}})",
       "Could not parse request: 'email' holds a NUL character"},
      {"a NUL byte after the envelope", "factories/create", R"({"body":{"name":"m"}})"s + '\0' + "garbage{[",
       "Could not parse request: not valid JSON (at byte 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = asker_->Ask(c.path, c.payload);
    ASSERT_TRUE(reply.is_object()) << "no reply\n" << core_->Output();
    EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
    EXPECT_EQ(reply["body"]["errors"], c.error) << reply.dump();
  }
  EXPECT_EQ(models::test::Column(R"(SELECT "name" FROM "factories")"), std::vector<std::string>{});
  EXPECT_EQ(models::test::Column(R"(SELECT "email" FROM "users" WHERE "email" = 'n@example.com')"),
            std::vector<std::string>{});
  // The same texts without the NUL are taken.
  auto made = asker_->Ask("factories/create", R"({"body":{"name":"m\u0001n","city":"C"}})");
  ASSERT_EQ(made["status"], "ok") << made.dump();
  EXPECT_EQ(models::test::Column(R"(SELECT "name" FROM "factories")"), std::vector<std::string>{"m\x01n"});
}

}  // namespace
}  // namespace core::test
