#pragma once
// Signals without data and the observable items of the engine.
//
// A signal_t holds at most one pending signal: Notify never blocks and
// merges into one that is pending, so a woken task must read the current
// state of what it watches. The signals of one task share a waker_t, so the
// task can wait for the first of several (waitAny).
//
// Threads: any. Locks: every listener list of every item is guarded by the
// one global gCacheItemMutex (write for adding and removing, read for
// signalling); a waker's mutex and an item's message mutex are leaves, taken
// under it or alone.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vellit {

struct waker_t {
  std::mutex mu;
  std::condition_variable cv;
};

class signal_t {
 public:
  explicit signal_t(std::shared_ptr<waker_t> waker) : waker_(std::move(waker)) {}
  // myNotBlockingNotify: sets the pending signal unless one is pending or
  // the channel is closed.
  void Notify();
  void Close();

 private:
  friend int waitAny(const std::vector<signal_t*>& signals, std::size_t start, std::chrono::milliseconds limit);
  std::shared_ptr<waker_t> waker_;
  bool pending_ = false;  // guarded by waker_->mu
  bool closed_ = false;   // guarded by waker_->mu
};

// Waits up to `limit` for a pending signal among `signals` (all of one
// waker), takes it and returns its index; -1 after `limit`. Looks from
// `start` on, so that no signal is always served last.
int waitAny(const std::vector<signal_t*>& signals, std::size_t start, std::chrono::milliseconds limit);

extern std::shared_mutex gCacheItemMutex;

class observable_t {
 public:
  virtual ~observable_t() = default;
  // Appends and signals it once, so that a new listener reads the state at once.
  void addListener(const std::shared_ptr<signal_t>& listener);
  // Moves the last listener into its place; an unknown one changes nothing.
  void removeListener(const std::shared_ptr<signal_t>& listener);
  void removeAndCloseListener(const std::shared_ptr<signal_t>& listener);
  void notify();
  std::size_t ListenerCount() const;

 private:
  std::vector<std::shared_ptr<signal_t>> listeners_;  // guarded by gCacheItemMutex
};

// An item that keeps the last payload received for its topic.
class eventCacheItem_t : public observable_t {
 public:
  eventCacheItem_t() = default;
  explicit eventCacheItem_t(std::string first) : lastMsg_(std::move(first)) {}
  // Readers see the old or the new payload whole.
  std::string LastMsg() const;
  void SetLastMsg(std::string payload);
  // notifyMsg: the payload becomes the last message, then the listeners are signalled.
  void notifyMsg(std::string payload);

 private:
  mutable std::mutex msgMu_;
  std::string lastMsg_;
};

}  // namespace vellit
