#include "core/lib/mqtt_api/client/outbox.h"

#include <utility>

namespace core::mqtt_client {
namespace {

// Window slots only urgent messages may take.
std::size_t urgentShare(std::size_t window) { return window / 8 > 0 ? window / 8 : 1; }

}  // namespace

Outbox::Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Send send)
    : capacity_(capacity), window_(window), limit_(limit), send_(std::move(send)), publisher_([this] { run(); }) {}

Outbox::~Outbox() { Stop(); }

Status Outbox::Post(Message message, bool urgent) {
  std::unique_lock lock(queueMu_);
  auto& queue = urgent ? urgent_ : bulk_;
  if (!room_.wait_for(lock, limit_, [&] { return stopping_ || queue.size() < capacity_; })) {
    return Error{"too many publications waiting for the broker"};
  }
  if (stopping_) return Error{"the client is stopped"};
  bool wasIdle = urgent_.empty() && bulk_.empty();
  queue.push_back(std::move(message));
  if (urgent) urgentWaiting_ = urgent_.size();
  lock.unlock();
  if (wasIdle) ready_.notify_one();
  return Status();
}

bool Outbox::takeUrgent(std::deque<Message>& into) {
  {
    std::lock_guard lock(queueMu_);
    if (urgent_.empty()) return false;
    into.swap(urgent_);
    urgentWaiting_ = 0;
  }
  room_.notify_all();
  return true;
}

void Outbox::run() {
  std::deque<Message> urgent, bulk;
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      ready_.wait(lock, [this] { return stopping_ || !urgent_.empty() || !bulk_.empty(); });
      if (stopping_) return;
      urgent.swap(urgent_);
      urgentWaiting_ = 0;
      if (urgent.empty()) bulk.swap(bulk_);
    }
    room_.notify_all();
    for (;;) {
      for (auto& message : urgent) {
        if (!publish(message, true)) return;
      }
      urgent.clear();
      // Bulk one at a time, looking for urgent work before each.
      while (!bulk.empty() && urgentWaiting_ == 0) {
        if (!publish(bulk.front(), false)) return;
        bulk.pop_front();
      }
      if (!takeUrgent(urgent)) break;
    }
  }
}

bool Outbox::publish(Message& message, bool urgent) {
  std::uintptr_t id = admit(message.done, urgent);
  if (id == 0) {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return false;
  }
  Status st = id == 0 ? Status(Error{"timed out waiting for the broker"}) : send_(message, id);
  if (st) return true;
  PublishDone done = std::move(message.done);
  if (id != 0 && !take(id, done)) return true;  // failed at a lost connection already
  if (done) done(st);
  return true;
}

std::uintptr_t Outbox::admit(PublishDone& done, bool urgent) {
  const std::size_t limit = urgent ? window_ : window_ - urgentShare(window_);
  std::unique_lock lock(outstandingMu_);
  if (!windowRoom_.wait_for(lock, limit_, [&] { return stopped_ || outstanding_.size() < limit; }) || stopped_) {
    return 0;
  }
  auto id = ++lastId_;
  outstanding_.emplace(id, std::move(done));
  return id;
}

bool Outbox::take(std::uintptr_t id, PublishDone& done) {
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
  if (take(id, done) && done) done(st);
}

void Outbox::FailOutstanding(const std::string& cause) {
  std::unordered_map<std::uintptr_t, PublishDone> failed;
  {
    std::lock_guard lock(outstandingMu_);
    if (stopped_) return;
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
  if (publisher_.joinable()) publisher_.join();
}

}  // namespace core::mqtt_client
