#pragma once
// Retained tool pictures as core publishes them, for tests of what reaches
// their subscribers: 21 photos of 5 MiB (about 140 MiB of Base64), more than
// any one queue of 64 MiB holds.
//
// Test code only. PictureArrivals is safe from any thread.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "core/tests/support/shipped_broker.h"
#include "shared/mqtt_client/client.h"

namespace core::test {

inline constexpr int kToolPictures = 21;

// The retained topic of the `i`th tool's top picture (0 to 20).
std::string ToolPictureTopic(int i);

// The event of a photo of 5 MiB: its Base64 text as core publishes it.
std::string ToolPictureEvent();

// Publishes `event` on each picture topic of `broker` as core does: on
// core's account, retained, at QoS 1. False when one failed.
bool RetainToolPictures(const ShippedBroker& broker, const std::string& event);

// The picture topics whose messages came whole, counted on the network
// thread (no queue of the client's own in between).
class PictureArrivals {
 public:
  // `event` must outlive this; `retained`: as the broker marks them.
  PictureArrivals(const std::string& event, bool retained) : event_(event), retained_(retained) {}
  mqtt_client::DirectHandler Handler();
  std::size_t Count();

 private:
  const std::string& event_;
  const bool retained_;
  std::mutex mu_;
  std::set<std::string> topics_;  // guarded by mu_
};

}  // namespace core::test
