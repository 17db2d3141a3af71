#pragma once
// A client that asks `core`'s API under a client id of its own and collects
// the replies: a user interface as the process tests need one.
//
// Test code only; one thread asks at a time, the client's delivery fills the
// inbox. Needs the broker for as long as it lives.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::test {

class ApiAsker {
 public:
  // `prefix` starts the client id, made unique; an empty username logs in
  // anonymously.
  // `source`: the local IP address it connects from (ConnectClient).
  explicit ApiAsker(const std::string& address, const std::string& prefix = "asker",
                    const std::string& username = {}, const std::string& password = {},
                    const std::string& source = {});

  // Publishes `payload` as the next request on `path` (after "req/core/");
  // the reply, or null when none came within `limit`.
  nlohmann::json Ask(const std::string& path, const std::string& payload,
                     std::chrono::seconds limit = std::chrono::seconds(60));
  // The same with {"body": body}.
  nlohmann::json AskBody(const std::string& path, const nlohmann::json& body,
                         std::chrono::seconds limit = std::chrono::seconds(60));
  // Publishes without waiting; the request's number, for Reply.
  int Send(const std::string& path, const std::string& payload);
  // The reply to request `n`, waiting at most `limit`; null when none came.
  nlohmann::json Reply(int n, const std::string& path, std::chrono::seconds limit);

  mqtt_client::Client& Client() { return *client_; }
  const std::string& Id() const { return id_; }

 private:
  std::string id_;
  Inbox replies_;
  std::unique_ptr<mqtt_client::Client> client_;
  int requests_ = 0;
};

}  // namespace core::test
