/*
 * Moves publications from the calling threads to one publisher thread and tracks those handed on
 * but not yet completed. Post fills a queue per class; run drains the queues through refill, takes
 * a window slot in admit and then calls send_. The slot's map entry holds the callback, and
 * whichever of Complete, FailOutstanding or a failed send takes that entry out calls it, so no
 * callback runs twice. Stop sets one flag under each mutex, because threads sleep under both.
 */
#include "core/lib/mqtt_api/client/outbox.h"

#include <utility>

namespace core::mqtt_client {
namespace {

constexpr std::size_t kAwaited = static_cast<std::size_t>(PublishClass::kAwaited);

// Window slots only awaited messages may take.
std::size_t awaitedShare(std::size_t window) { return window / 8 > 0 ? window / 8 : 1; }

}  // namespace

Outbox::Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Send send)
    : capacity_(capacity), window_(window), limit_(limit), send_(std::move(send)), publisher_([this] { run(); }) {}

Outbox::~Outbox() { Stop(); }

Status Outbox::Post(Message message, PublishClass kind) {
  const auto k = static_cast<std::size_t>(kind);
  std::unique_lock lock(queueMu_);
  auto& queue = queues_[k];
  // Room is counted per class, so a full bulk queue does not hold up an awaited message.
  if (!room_.wait_for(lock, limit_, [&] { return stopping_ || queue.size() < capacity_; })) {
    return Error{"too many publications waiting for the broker"};
  }
  if (stopping_) return Error{"the client is stopped"};
  // Must be read before the push. An idle publisher is woken by any first message, a gathering one
  // by the first awaited message or by the 64th stream or bulk message; the 2nd to 63rd of a bulk
  // burst notify nobody here.
  const bool wasIdle = queues_[0].empty() && queues_[1].empty() && queues_[2].empty();
  queue.push_back(std::move(message));
  waiting_[k] = queue.size();
  // Wakes the publisher when it waits for work, or gathers and this ends it.
  const bool wake = wasIdle || (k == kAwaited && queue.size() == 1) ||
                    (k != kAwaited && queues_[1].size() + queues_[2].size() == kBurst);
  lock.unlock();
  if (wake) ready_.notify_one();
  if (k < roomWaitedFor_) {
    // The publisher waits for window room for a later class: this ends it.
    std::lock_guard room(outstandingMu_);
    // Holding the mutex keeps this from falling between admit's check of its predicate and its
    // sleep, where the wakeup would be lost.
    windowRoom_.notify_all();
  }
  return Status();
}

bool Outbox::refill(Held& held) {
  const bool idle = held[0].empty() && held[1].empty() && held[2].empty();
  std::unique_lock lock(queueMu_);
  // While messages are still held there is no waiting: the call just collects what came in and
  // returns to serving.
  if (idle) {
    auto gathered = [this] {
      return stopping_ || !queues_[0].empty() || queues_[1].size() + queues_[2].size() >= kBurst;
    };
    ready_.wait(lock, [this] { return stopping_ || !queues_[0].empty() || !queues_[1].empty() || !queues_[2].empty(); });
    if (!gathered()) ready_.wait_for(lock, kGather, gathered);
  }
  if (stopping_) return false;
  for (std::size_t k = 0; k < kClasses; ++k) {
    auto& queue = queues_[k];
    if (held[k].empty()) {
      held[k].swap(queue);
    } else {
      held[k].insert(held[k].end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
    }
    // From here waiting_ counts only messages that arrive after this take, which is what overtaken
    // asks about.
    waiting_[k] = 0;
  }
  lock.unlock();
  room_.notify_all();
  return true;
}

bool Outbox::overtaken(std::size_t kind) const {
  for (std::size_t k = 0; k < kind; ++k) {
    if (waiting_[k] > 0) return true;
  }
  return false;
}

void Outbox::run() {
  Held held;
  while (refill(held)) {
    std::size_t kind = 0;
    while (kind < kClasses && held[kind].empty()) ++kind;
    if (kind == kClasses) continue;
    auto& batch = held[kind];
    // One at a time, until a message of an earlier class comes in.
    while (!batch.empty() && !overtaken(kind)) {
      // A message leaves the batch only on kOn. An overtaken one stays in front with its callback,
      // and the outer loop refills and starts again at the earliest class.
      const Handed handed = publish(batch.front(), kind);
      if (handed == Handed::kStopped) return;
      if (handed == Handed::kOvertaken) break;
      batch.pop_front();
    }
  }
}

Outbox::Handed Outbox::publish(Message& message, std::size_t kind) {
  const Admission admission = admit(message.done, kind);
  if (admission.outcome != Handed::kOn) return admission.outcome;
  Status st = admission.id == 0 ? Status(Error{"timed out waiting for the broker"}) : send_(message, admission.id);
  if (st) return Handed::kOn;
  // With id 0 the callback is still in the message; otherwise admit moved it into the map and
  // remove fetches it back.
  PublishDone done = std::move(message.done);
  if (admission.id != 0 && !remove(admission.id, done)) return Handed::kOn;  // failed at a lost connection already
  if (done) done(st);
  return Handed::kOn;
}

Outbox::Admission Outbox::admit(PublishDone& done, std::size_t kind) {
  // With a window of 8 the share is 1, so streams and bulk stop at 7 outstanding while awaited
  // messages may fill all 8.
  const std::size_t limit = kind == kAwaited ? window_ : window_ - awaitedShare(window_);
  std::unique_lock lock(outstandingMu_);
  // Set before the predicate reads waiting_, which Post sets before it reads this.
  roomWaitedFor_ = kind;
  const bool room = windowRoom_.wait_for(
      lock, limit_, [&] { return stopped_ || outstanding_.size() < limit || (kind != kAwaited && overtaken(kind)); });
  roomWaitedFor_ = kClasses;
  if (stopped_) return {Handed::kStopped};
  if (!room) return {Handed::kOn, 0};
  // Not stopped, not timed out and still no slot: an earlier class ended the wait.
  if (outstanding_.size() >= limit) return {Handed::kOvertaken};
  auto id = ++lastId_;
  // Recorded before send_ runs, so a completion that arrives before send_ returns finds its entry.
  outstanding_.emplace(id, std::move(done));
  return {Handed::kOn, id};
}

bool Outbox::remove(std::uintptr_t id, PublishDone& done) {
  {
    std::lock_guard lock(outstandingMu_);
    auto it = outstanding_.find(id);
    if (it == outstanding_.end() || stopped_) return false;
    done = std::move(it->second);
    outstanding_.erase(it);
  }
  windowRoom_.notify_all();
  return true;
}

void Outbox::Complete(std::uintptr_t id, const Status& st) {
  PublishDone done;
  if (remove(id, done) && done) done(st);
}

void Outbox::FailOutstanding(const std::string& cause) {
  std::unordered_map<std::uintptr_t, PublishDone> failed;
  {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return;
    // Taking the whole map lets the callbacks run unlocked, and a late Complete for one of these
    // ids finds nothing.
    failed.swap(outstanding_);
  }
  windowRoom_.notify_all();
  for (auto& [id, done] : failed) {
    if (done) done(Error{cause});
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
  ready_.notify_all();
  room_.notify_all();
  windowRoom_.notify_all();
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (publisher_.joinable()) publisher_.join();
}

}  // namespace core::mqtt_client
