/*
 * Plays core's side of two request topics on a broker. The constructor connects and subscribes;
 * from then on the client's callbacks record each request, and a coupler check is also answered
 * with a prepared payload. Tables and records share mu_, and changed_ wakes tests that wait for a
 * number of requests. An answer must be set before the check arrives, as the table is read at that
 * moment.
 */
#include "vellit/tests/support/fake_core.h"

#include <gtest/gtest.h>

#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace vellit::test {
namespace {

// Splits at each slash and keeps empty levels: "a//b" gives "a", "" and "b", and an empty topic
// gives one empty level.
std::vector<std::string> levels(const std::string& topic) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = topic.find('/', start);
    out.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

fakeCore_t::fakeCore_t(const std::string& brokerAddress, const std::string& bridgeClientId) {
  client_ = core::test::ConnectClient(brokerAddress, core::test::UniqueName("fake-core"));
  if (!client_) return;
  EXPECT_TRUE(client_
                  ->Subscribe(bridgeClientId + "/+/req/core/fieldbus_couplers/+/verify", 0,
                              [this](core::mqtt_client::Client& c, const core::mqtt_client::Delivery& d) { onCheck(c, d); })
                  .ok());
  EXPECT_TRUE(client_
                  ->Subscribe(bridgeClientId + "/+/req/core/tools/+/set_press_mode", 0,
                              [this](core::mqtt_client::Client&, const core::mqtt_client::Delivery& d) { onPressMode(d); })
                  .ok());
}

fakeCore_t::~fakeCore_t() { client_.reset(); }

void fakeCore_t::Answer(const std::string& couplerId, std::optional<std::string> payload) {
  std::lock_guard lock(mu_);
  answers_[couplerId] = std::move(payload);
}

void fakeCore_t::AnswerByPrefix(const std::string& prefix, std::optional<std::string> payload) {
  std::lock_guard lock(mu_);
  // Entries are tried in the order added, so with "ok" before "ok-1" the id "ok-17" gets the
  // answer of "ok".
  prefixAnswers_.emplace_back(prefix, std::move(payload));
}

// The caller holds mu_. An own entry of nullopt means silence and does not fall through to the
// prefixes.
std::optional<std::string> fakeCore_t::answerFor(const std::string& couplerId) const {
  if (auto it = answers_.find(couplerId); it != answers_.end()) return it->second;
  for (const auto& [prefix, payload] : prefixAnswers_) {
    if (couplerId.rfind(prefix, 0) == 0) return payload;
  }
  return others_;
}

void fakeCore_t::AnswerOthers(std::optional<std::string> payload) {
  std::lock_guard lock(mu_);
  others_ = std::move(payload);
}

void fakeCore_t::onCheck(core::mqtt_client::Client& client, const core::mqtt_client::Delivery& d) {
  auto parts = levels(d.topic);
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    checks_.push_back({d.topic, d.payload});
    // In "b/7/req/core/fieldbus_couplers/c1/verify" level 5 is "c1". This needs a bridge client id
    // without a slash, which would shift the levels.
    answer = answerFor(parts[5]);
    changed_.notify_all();
  }
  if (!answer) return;
  // The reply goes to the same topic with "res" at level 2, here
  // "b/7/res/core/fieldbus_couplers/c1/verify". It is published after mu_ is released.
  parts[2] = "res";
  std::string reply = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) reply += "/" + parts[i];
  client.Publish(reply, *answer, 0, false);
}

void fakeCore_t::onPressMode(const core::mqtt_client::Delivery& d) {
  std::lock_guard lock(mu_);
  pressModes_.push_back({d.topic, d.payload});
  changed_.notify_all();
}

bool fakeCore_t::WaitForChecks(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // Counts every check since construction, not since the last wait.
  return changed_.wait_for(lock, limit, [&] { return checks_.size() >= n; });
}

bool fakeCore_t::WaitForPressModeRequests(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pressModes_.size() >= n; });
}

std::vector<request_t> fakeCore_t::Checks() {
  std::lock_guard lock(mu_);
  return checks_;
}

std::vector<request_t> fakeCore_t::PressModeRequests() {
  std::lock_guard lock(mu_);
  return pressModes_;
}

}  // namespace vellit::test
