/*
 * Requests and replies are matched by topic alone. Send numbers a request and puts the number into
 * its topic, the subscription made in the constructor fills the inbox, and Reply searches the
 * inbox for the topic with the same number and path. Ask and AskBody run the two in turn.
 */
#include "core/tests/support/api_asker.h"

#include <gtest/gtest.h>


namespace core::test {

using Json = nlohmann::json;

ApiAsker::ApiAsker(const std::string& address, const std::string& prefix, const std::string& username,
                   const std::string& password, const std::string& source)
    : id_(UniqueName(prefix)) {
  client_ = ConnectClient(address, id_, username, password, mqtt_client::ClientOptions{}.maxTasks, source);
  if (client_) {
    // Subscribed before a request can go out, so that no early reply is missed. The + stands for
    // the request's number.
    EXPECT_TRUE(client_->Subscribe(id_ + "/+/res/core/#", 0, replies_.Handler()));
  }
}

int ApiAsker::Send(const std::string& path, const std::string& payload) {
  const int n = ++requests_;
  EXPECT_TRUE(client_->Publish(id_ + "/" + std::to_string(n) + "/req/core/" + path, payload, 0, false));
  return n;
}

Json ApiAsker::Reply(int n, const std::string& path, std::chrono::seconds limit) {
  const auto want = id_ + "/" + std::to_string(n) + "/res/core/" + path;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto items = replies_.Items();
    for (const auto& item : items) {
      if (item.topic != want) continue;
      // Text that does not parse gives a discarded value instead of an exception: the test fails
      // but runs on.
      auto parsed = Json::parse(item.payload, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "reply is not JSON (or not UTF-8)";
      return parsed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    // Capped at a second, so that the loop gets back to its deadline.
    replies_.WaitFor(items.size() + 1, std::chrono::seconds(1));
  }
}

Json ApiAsker::Ask(const std::string& path, const std::string& payload, std::chrono::seconds limit) {
  return Reply(Send(path, payload), path, limit);
}

Json ApiAsker::AskBody(const std::string& path, const Json& body, std::chrono::seconds limit) {
  return Ask(path, Json{{"body", body}}.dump(), limit);
}

}  // namespace core::test
