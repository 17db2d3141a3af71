/*
 * Carries wake-ups from changed items to waiting tasks. An item's notify walks its listeners under
 * the shared global lock, Notify sets a flag under the waker's mutex, and waitAny takes one flag
 * per call. The payload travels apart from the signal, through lastMsg_, so a woken task finds
 * only the newest one.
 */
#include "vellit/service/observable.h"

#include <algorithm>

namespace vellit {

std::shared_mutex gCacheItemMutex;

void signal_t::Notify() {
  std::lock_guard lock(waker_->mu);
  if (pending_ || closed_) return;
  pending_ = true;
  waker_->cv.notify_all();
}

void signal_t::Close() {
  std::lock_guard lock(waker_->mu);
  closed_ = true;
  pending_ = false;
}

int waitAny(const std::vector<signal_t*>& signals, std::size_t start, std::chrono::milliseconds limit) {
  // Returns at once instead of waiting, as the waker is taken from the first signal.
  if (signals.empty()) return -1;
  waker_t& waker = *signals.front()->waker_;
  std::unique_lock lock(waker.mu);
  int found = -1;
  waker.cv.wait_for(lock, limit, [&] {
    for (std::size_t k = 0; k < signals.size(); ++k) {
      // With 7 signals and start 6 the order is 6, 0, 1 and so on; a start of 7 wraps to 0.
      const std::size_t i = (start + k) % signals.size();
      if (signals[i]->pending_) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  // Clears just the signal that is returned. Others stay pending, and the next call finds them
  // before it sleeps.
  if (found >= 0) signals[static_cast<std::size_t>(found)]->pending_ = false;
  return found;
}

void observable_t::addListener(const std::shared_ptr<signal_t>& listener) {
  std::unique_lock lock(gCacheItemMutex);
  listeners_.push_back(listener);
  listener->Notify();
}

void observable_t::removeListener(const std::shared_ptr<signal_t>& listener) {
  std::unique_lock lock(gCacheItemMutex);
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it == listeners_.end()) return;
  // Removing A from A, B, C leaves C, B, so the order of listeners is not kept.
  if (it != listeners_.end() - 1) *it = std::move(listeners_.back());
  listeners_.pop_back();
  if (listeners_.empty()) listeners_.shrink_to_fit();
}

void observable_t::removeAndCloseListener(const std::shared_ptr<signal_t>& listener) {
  removeListener(listener);
  listener->Close();
}

void observable_t::notify() {
  std::shared_lock lock(gCacheItemMutex);
  for (const auto& l : listeners_) l->Notify();
}

std::size_t observable_t::ListenerCount() const {
  std::shared_lock lock(gCacheItemMutex);
  return listeners_.size();
}

std::string eventCacheItem_t::LastMsg() const {
  std::lock_guard lock(msgMu_);
  return lastMsg_;
}

void eventCacheItem_t::SetLastMsg(std::string payload) {
  std::lock_guard lock(msgMu_);
  lastMsg_ = std::move(payload);
}

void eventCacheItem_t::notifyMsg(std::string payload) {
  // Stored before signalling, so that a woken task cannot read the payload from before this call.
  SetLastMsg(std::move(payload));
  notify();
}

}  // namespace vellit
