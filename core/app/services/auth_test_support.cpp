/*
 * Runs service tests through a real broker: a request is published under a chosen client id, and
 * its reply is picked out of a shared inbox by topic. A running number in each topic ties a reply
 * to its request, so several can be under way at once. SetUp must subscribe before the first
 * request goes out, and TearDown drops the client before it restores the global settings. The
 * remaining helpers write and read rows directly in the database.
 */
#include "core/app/services/auth_test_support.h"

#include <thread>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/services/fieldbus_session.h"
#include "core/config/i18n/i18n.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"

namespace core::services::test {

using namespace std::chrono_literals;

void ApiTest::SetUp() {
  DbTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  KYV_REQUIRE_BROKER();
  ASSERT_TRUE(i18n::SetupI18n(std::string(KYV_REPO_ROOT) + "/config/i18n").ok());
  savedEnv_ = config::Env;
  savedMode_ = config::Mode;
  // The field-bus session is process-wide; clearing it keeps one left by an earlier test from
  // being taken for this test's.
  fieldbus::SetFieldbusSession("", "");
  client_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("auth"));
  ASSERT_TRUE(client_);
  ASSERT_TRUE(client_->Subscribe("+/+/res/core/#", 0, replies_.Handler()));
}

void ApiTest::TearDown() {
  client_.reset();  // no request task runs past this point
  fieldbus::SetFieldbusSession("", "");
  config::Env = savedEnv_;
  config::Mode = savedMode_;
  DbTest::TearDown();
}

// The parse result is dereferenced unchecked, so `name` must be a mode that Parse knows.
void ApiTest::setMode(const std::string& name) { config::Mode = *config::mode::Parse(name); }

void ApiTest::send(const std::string& clientId, const std::string& path, const Json& body) {
  Json envelope = {{"body", body}};
  ASSERT_TRUE(client_->Publish(clientId + "/" + std::to_string(++requests_) + "/req/core/" + path,
                               envelope.dump(), 0, false));
}

bool ApiTest::requestTasksEnded() {
  return core::test::Eventually([this] {
    auto& tasks = client_->Tasks();
    // Compares idle workers with the pool's threads, so one busy worker is enough to keep the wait
    // going.
    return tasks.Idle() == tasks.Threads();
  });
}

// With "c1" and "auth/login" as the first request, it publishes on c1/1/req/core/auth/login and
// waits on c1/1/res/core/auth/login.
Json ApiTest::askRaw(const std::string& clientId, const std::string& path, const std::string& payload) {
  std::string id = std::to_string(++requests_);
  std::string replyTopic = clientId + "/" + id + "/res/core/" + path;
  EXPECT_TRUE(client_->Publish(clientId + "/" + id + "/req/core/" + path, payload, 0, false));
  return replyOn(replyTopic);
}

Json ApiTest::replyOn(const std::string& replyTopic) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches the whole inbox on each pass, so a reply that came before this call is found too;
    // with several messages on the topic, the first one is answered.
    for (const auto& d : replies_.Items()) {
      if (d.topic == replyTopic) return Json::parse(d.payload);
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no reply on " << replyTopic;
  return nullptr;
}

std::vector<Json> ApiTest::messagesOn(const std::string& topic) {
  std::vector<Json> out;
  for (const auto& d : replies_.Items()) {
    if (d.topic == topic) out.push_back(Json::parse(d.payload));
  }
  return out;
}

std::vector<std::string> ApiTest::sendAll(const std::vector<Request>& requests) {
  std::vector<std::string> replyTopics;
  for (const auto& r : requests) {
    std::string id = std::to_string(++requests_);
    replyTopics.push_back(r.clientId + "/" + id + "/res/core/" + r.path);
    Json envelope = {{"body", r.body}};
    EXPECT_TRUE(client_->Publish(r.clientId + "/" + id + "/req/core/" + r.path, envelope.dump(), 0, false));
  }
  return replyTopics;
}

std::vector<Json> ApiTest::repliesOn(const std::vector<std::string>& replyTopics) {
  std::vector<Json> out;
  // Each reply gets its own 60 s, and one that is missing leaves a null in its place, so indexes
  // still match the requests.
  for (const auto& t : replyTopics) out.push_back(replyOn(t));
  return out;
}

std::vector<Json> ApiTest::askAll(const std::vector<Request>& requests) { return repliesOn(sendAll(requests)); }

Json ApiTest::ask(const std::string& clientId, const std::string& path, const Json& body, uint64_t envelopeUser) {
  Json envelope = Json::object();
  // 0 stands for no user: the envelope then has no "userID" key at all.
  if (envelopeUser != 0) envelope["userID"] = envelopeUser;
  envelope["body"] = body;
  return askRaw(clientId, path, envelope.dump());
}

models::User ApiTest::makeUser(const std::string& email, const std::string& password, const std::string& role,
                               const std::string& locale) {
  auto u = models::NewUser(email, password);
  u.role = role;
  u.locale = locale;
  u.pressureUnit = "bar";
  u.temperatureUnit = "celsius";
  EXPECT_TRUE(u.Save());
  return u;
}

models::Session ApiTest::makeSession(const models::User& user, const std::string& clientId,
                                     std::optional<std::string> platform) {
  auto s = models::GenerateSession(clientId, user, std::move(platform));
  EXPECT_TRUE(s.Save());
  return s;
}

std::optional<models::Session> ApiTest::sessionOf(const std::string& clientId) {
  auto q = models::SessionsQuery();
  auto found = models::FirstSession(models::ByClientID(q, clientId));
  if (!found) return std::nullopt;
  return *found;
}

void ApiTest::exec(const std::string& sql, const models::Params& params) {
  auto done = models::DB().Exec(sql, params);
  // The assertion ends only this helper; a test that must not go on after a failed statement has
  // to check HasFatalFailure().
  ASSERT_TRUE(done.ok()) << done.message();
}

}  // namespace core::services::test
