#pragma once
// What the broker retains on a few topic filters, read back and watched for
// as long as the watch lives: a removal finds the topics it clears wherever
// they stand, also those published before this process started, and sees
// afterwards whether they are gone.
//
// The watch subscribes its filters and a fence topic of its own in one
// delivery group. Shown() sends a message to the fence through the broker:
// the broker hands out a new subscription's retained messages before it
// takes the next packet, and forwards the messages it took (a clearing
// included) in the order it took them, so once the fence is back every
// message sent before it has been delivered.
//
// Owned by its caller, on one thread (a request task) at a time; the
// client must outlive it. Filters are the client's: while a watch lives,
// nothing else of the process may subscribe the same filter strings (a
// second handler would replace the first). The handlers run on the
// client's delivery threads; one mutex, a leaf, guards what they record.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/mqtt_client/client.h"
#include "shared/result/result.h"

namespace core::broadcasts {

class RetainedWatch {
 public:
  // Subscribes `filters` (QoS 0) and the fence; an error when a
  // subscription fails (what was subscribed is unsubscribed again).
  static Result<std::unique_ptr<RetainedWatch>> Start(mqtt_client::Client& client, std::vector<std::string> filters);
  ~RetainedWatch();  // unsubscribes
  RetainedWatch(const RetainedWatch&) = delete;
  RetainedWatch& operator=(const RetainedWatch&) = delete;

  // Once everything the broker took before this call has been delivered
  // (waiting at most `limit`, as a task awaiting an answer): every topic
  // whose last message shows something, neither empty nor "{}", with that
  // payload. An error when the fence did not come back in time or the
  // wait was not admitted (kTooManyWaits).
  Result<std::map<std::string, std::string>> Shown(std::chrono::seconds limit);

  static constexpr const char* kTooManyWaits = "too many waits";

 private:
  struct State;
  RetainedWatch(mqtt_client::Client& client, std::vector<std::string> filters);

  mqtt_client::Client& client_;
  std::vector<std::string> filters_;  // the fence last
  std::shared_ptr<State> state_;      // shared with the handlers
};

}  // namespace core::broadcasts
