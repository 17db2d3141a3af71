#pragma once
// What the tests of the authentication hooks and service share: the test
// database with a fresh schema, the message catalogues, the operating mode
// and field-bus settings restored after each test, and one broker client
// that both serves and asks, publishing requests under any client id.
// Test code only; one test at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/user.h"
#include "core/config/config.h"
#include "shared/mqtt_client/client.h"
#include "core/lib/mqtt_api/message.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::services::test {

using mqtt_api::Json;

// The reply to a request that succeeded with an empty body.
inline const Json kOk = {{"status", "ok"}, {"body", Json::object()}};

class ApiTest : public models::test::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  mqtt_client::Client& client() { return *client_; }
  void setMode(const std::string& name);

  // Workers of the client's request pool; a fixture may set fewer before SetUp.
  std::size_t requestWorkers_ = mqtt_client::ClientOptions{}.maxTasks;

  // A refusal's reply: its status and the errors in its body.
  static Json Refused(const std::string& status, const Json& errors) {
    return {{"status", status}, {"body", {{"errors", errors}}}};
  }

  // Publishes {"userID": .., "body": body} on
  // <clientId>/<n>/req/core/<path> and answers the reply's JSON, or null
  // (after a test failure) when none comes.
  Json ask(const std::string& clientId, const std::string& path, const Json& body = Json::object(),
           uint64_t envelopeUser = 0);
  // The same with a payload as it is.
  Json askRaw(const std::string& clientId, const std::string& path, const std::string& payload);
  // Publishes every request before waiting, then answers their replies in
  // request order (null, after a test failure, for one that does not come).
  struct Request {
    std::string clientId;
    std::string path;
    Json body = Json::object();
  };
  std::vector<Json> askAll(const std::vector<Request>& requests);
  // The two halves of askAll: publishing answers the reply topics.
  std::vector<std::string> sendAll(const std::vector<Request>& requests);
  std::vector<Json> repliesOn(const std::vector<std::string>& replyTopics);
  // Every payload received so far on a reply or progress topic, as JSON.
  std::vector<Json> messagesOn(const std::string& topic);
  // Publishes without waiting for a reply.
  void send(const std::string& clientId, const std::string& path, const Json& body = Json::object());
  // True once no request task runs: what actions do after their reply is
  // done. A later reply does not tell, as one client's requests may run side
  // by side.
  bool requestTasksEnded();

  models::User makeUser(const std::string& email, const std::string& password, const std::string& role,
                        const std::string& locale = "en");
  models::Session makeSession(const models::User& user, const std::string& clientId,
                              std::optional<std::string> platform = std::nullopt);
  // The session row of the client, if any.
  std::optional<models::Session> sessionOf(const std::string& clientId);
  // Runs SQL that must succeed.
  void exec(const std::string& sql, const models::Params& params = {});

 private:
  Json replyOn(const std::string& replyTopic);

  config::Config savedEnv_;
  config::mode savedMode_;
  core::test::Inbox replies_;
  std::unique_ptr<mqtt_client::Client> client_;  // goes before replies_
  int requests_ = 0;
};

}  // namespace core::services::test
