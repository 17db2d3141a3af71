#pragma once
// A stand-in for core in cloud mode on the real test broker, for one bridge
// client id: answers its coupler checks on
// "<id>/+/req/core/fieldbus_couplers/+/verify" from a table (a payload per
// coupler id, or no answer at all) and records its
// "<id>/+/req/core/tools/+/set_press_mode" requests.
//
// Test code only. Its methods are safe from any thread; the broker client's
// threads answer and record.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/mqtt_client/client.h"

namespace vellit::test {

struct request_t {
  std::string topic;
  std::string payload;
};

class fakeCore_t {
 public:
  // Connected and subscribed, or the calling test fails.
  fakeCore_t(const std::string& brokerAddress, const std::string& bridgeClientId);
  ~fakeCore_t();

  // The payload answered to checks of `couplerId`; nullopt: no answer.
  void Answer(const std::string& couplerId, std::optional<std::string> payload);
  // For ids beginning with `prefix` that have no entry of their own.
  void AnswerByPrefix(const std::string& prefix, std::optional<std::string> payload);
  // For ids without an entry; no answer unless set.
  void AnswerOthers(std::optional<std::string> payload);

  bool WaitForChecks(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));
  bool WaitForPressModeRequests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<request_t> Checks();
  std::vector<request_t> PressModeRequests();

 private:
  void onCheck(core::mqtt_client::Client& client, const core::mqtt_client::Delivery& d);
  void onPressMode(const core::mqtt_client::Delivery& d);

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> answerFor(const std::string& couplerId) const;

  std::map<std::string, std::optional<std::string>> answers_;
  std::vector<std::pair<std::string, std::optional<std::string>>> prefixAnswers_;
  std::optional<std::string> others_;
  std::vector<request_t> checks_;
  std::vector<request_t> pressModes_;
  std::unique_ptr<core::mqtt_client::Client> client_;  // last: its handlers use the rest
};

}  // namespace vellit::test
