/*
 * Routes answers from a delivery thread to waiting threads through a table keyed by topic. A
 * waiter must register before its answer can arrive, since Deliver drops a payload that finds no
 * entry. It then blocks on its hand-over without holding the table's lock, so other topics keep
 * moving.
 */
#include "vellit/service/mqttCloud/response_handlers.h"

#include <algorithm>

namespace vellit::mqttCloud {

void handOver_t::Offer(const std::string& payload) {
  std::lock_guard lock(mu_);
  if (payload_) return;
  payload_ = payload;
  arrived_.notify_all();
}

std::optional<std::string> handOver_t::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a payload offered before the wait began is
  // returned at once, and spurious wake-ups are ignored.
  arrived_.wait_for(lock, limit, [this] { return payload_.has_value(); });
  return payload_;
}

std::shared_ptr<handOver_t> responseHandlers_t::addResponseHandler(const std::string& topic) {
  auto handOver = std::make_shared<handOver_t>();
  std::unique_lock lock(mu_);
  entries_.push_back({topic, handOver});
  return handOver;
}

void responseHandlers_t::removeResponseHandler(const std::string& topic) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.topic == topic; });
  if (it == entries_.end()) return;
  // Removing A from [A, B, C] leaves [C, B]. The test avoids moving the last entry onto itself.
  if (it != entries_.end() - 1) *it = std::move(entries_.back());
  entries_.pop_back();
}

bool responseHandlers_t::Deliver(const std::string& topic, const std::string& payload) {
  std::shared_lock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.topic == topic; });
  if (it == entries_.end()) return false;
  it->handOver->Offer(payload);
  return true;
}

std::size_t responseHandlers_t::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace vellit::mqttCloud
