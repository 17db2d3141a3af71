/*
 * Queues publications by class and hands them on within a window. Post puts a message in its queue
 * and may ask for a turn; Serve moves what fits into the outstanding map under a fresh id, then
 * sends it. Complete or Fail later takes the callback out of that map and runs it. Taking it out
 * under the lock decides who runs it, so it cannot run twice.
 */
#include "shared/mqtt_client/outbox.h"

#include <utility>

namespace core::mqtt_client {
namespace {

constexpr std::size_t kAwaited = static_cast<std::size_t>(PublishClass::kAwaited);

// Window slots only awaited messages may take.
std::size_t awaitedShare(std::size_t window) { return window / 8 > 0 ? window / 8 : 1; }

}  // namespace

Outbox::Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Wake wake)
    : capacity_(capacity), window_(window), limit_(limit), wake_(std::move(wake)) {}

Status Outbox::Post(Message message, PublishClass kind, bool mayWait) {
  const auto k = static_cast<std::size_t>(kind);
  std::unique_lock lock(queueMu_);
  auto& queue = queues_[k];
  const auto wait = mayWait ? limit_ : std::chrono::seconds(0);
  // Also ends when the outbox stops or closes, so a caller blocked on a full queue gets its error
  // without waiting out the limit.
  if (!room_.wait_for(lock, wait, [&] { return stopping_ || !open_ || queue.size() < capacity_; })) {
    return Error{"too many publications waiting for the broker"};
  }
  if (stopping_) return Error{"the client is stopped"};
  if (!open_) return Error{"not connected"};
  const bool wasIdle = queues_[0].empty() && queues_[1].empty() && queues_[2].empty();
  message.queued = Clock::now();
  message.awaited = k == kAwaited;
  queue.push_back(std::move(message));
  // An awaited message asks for a turn at once. Others wait for the turn
  // the next acknowledgement brings, so a burst goes out in few writes; with
  // nothing outstanding, or others waiting already, a turn is due anyway.
  const bool urgent = k == kAwaited && queue.size() == 1;
  const bool wake = urgent || (wasIdle && outstandingCount_ == 0);
  lock.unlock();
  if (wake && wake_) wake_(urgent);
  return Status();
}

void Outbox::take(std::size_t outstanding, Clock::time_point now, Batch& taken, Batch& expired) {
  {
    std::lock_guard lock(queueMu_);
    for (std::size_t k = 0; k < kClasses; ++k) {
      // The limit counts the messages of all classes together. With a window of 16 the share is 2,
      // so streams and bulk stop at 14 and awaited messages may go on to 16.
      const std::size_t limit = k == kAwaited ? window_ : window_ - awaitedShare(window_);
      auto& queue = queues_[k];
      for (; !queue.empty() && outstanding + taken.size() < limit; queue.pop_front()) {
        taken.push_back(std::move(queue.front()));
      }
      // The front is the oldest, so the first message still in time ends the search. One past its
      // limit is still sent if the window has room.
      for (; !queue.empty() && now - queue.front().queued >= limit_; queue.pop_front()) {
        expired.push_back(std::move(queue.front()));
      }
    }
  }
  // Posters of all classes wait on one condition variable; waking just one might pick a class that
  // is still full.
  if (!taken.empty() || !expired.empty()) room_.notify_all();
}

void Outbox::Serve(const Send& send, Clock::time_point now) {
  std::size_t outstanding = 0;
  {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return;
    outstanding = outstanding_.size();
  }
  Batch taken, expired;
  take(outstanding, now, taken, expired);
  std::uintptr_t first = 0;
  {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return;
    first = lastId_ + 1;
    // Registered before sending, so that a completion arriving during send finds its entry. The
    // ids run on without gaps: after lastId_ 10, three messages get 11 to 13 and taken[2] goes out
    // as 13.
    for (auto& m : taken) outstanding_.emplace(++lastId_, std::move(m.done));
    outstandingCount_ = outstanding_.size();
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const Status st = send(taken[i], first + i);
    PublishDone done;
    // If Fail has taken the entry meanwhile, remove returns false and the callback is not run
    // again.
    if (!st && remove(first + i, done) && done) done(st);
  }
  for (auto& m : expired) {
    if (m.done) m.done(Error{"timed out waiting for the broker"});
  }
}

bool Outbox::remove(std::uintptr_t id, PublishDone& done) {
  std::lock_guard lock(outstandingMu_);
  auto it = outstanding_.find(id);
  if (it == outstanding_.end() || stopped_) return false;
  done = std::move(it->second);
  outstanding_.erase(it);
  outstandingCount_ = outstanding_.size();
  return true;
}

void Outbox::Complete(std::uintptr_t id, const Status& st) {
  PublishDone done;
  if (remove(id, done) && done) done(st);
}

void Outbox::Open() {
  std::lock_guard lock(queueMu_);
  open_ = true;
}

void Outbox::Fail(const std::string& cause) {
  Batch queued;
  {
    std::lock_guard lock(queueMu_);
    open_ = false;
    for (auto& queue : queues_) {
      for (auto& m : queue) queued.push_back(std::move(m));
      queue.clear();
    }
  }
  room_.notify_all();
  std::unordered_map<std::uintptr_t, PublishDone> handedOn;
  {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return;
    // Emptying the map under the lock makes a late Complete for these ids find nothing.
    handedOn.swap(outstanding_);
    outstandingCount_ = 0;
  }
  for (auto& [id, done] : handedOn) {
    if (done) done(Error{cause});
  }
  for (auto& m : queued) {
    if (m.done) m.done(Error{cause});
  }
}

void Outbox::Stop() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(outstandingMu_);
    stopped_ = true;
  }
  room_.notify_all();
}

}  // namespace core::mqtt_client
