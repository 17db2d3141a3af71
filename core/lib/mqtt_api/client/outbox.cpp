#include "core/lib/mqtt_api/client/outbox.h"

#include <utility>

namespace core::mqtt_client {

Outbox::Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Send send)
    : capacity_(capacity), window_(window), limit_(limit), send_(std::move(send)), publisher_([this] { run(); }) {}

Outbox::~Outbox() { Stop(); }

Status Outbox::Post(Message message) {
  std::unique_lock lock(queueMu_);
  if (!room_.wait_for(lock, limit_, [this] { return stopping_ || queue_.size() < capacity_; })) {
    return Error{"too many publications waiting for the broker"};
  }
  if (stopping_) return Error{"the client is stopped"};
  bool wasEmpty = queue_.empty();
  queue_.push_back(std::move(message));
  lock.unlock();
  if (wasEmpty) ready_.notify_one();
  return Status();
}

void Outbox::run() {
  std::deque<Message> batch;
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch.swap(queue_);
    }
    room_.notify_all();
    for (auto& message : batch) {
      std::uintptr_t id = admit(message.done);
      if (id == 0) {
        std::lock_guard lock(outstandingMu_);
        if (stopped_) return;
      }
      Status st = id == 0 ? Status(Error{"timed out waiting for the broker"}) : send_(message, id);
      if (st) continue;
      PublishDone done = std::move(message.done);
      if (id != 0 && !take(id, done)) continue;  // failed at a lost connection already
      if (done) done(st);
    }
    batch.clear();
  }
}

std::uintptr_t Outbox::admit(PublishDone& done) {
  std::unique_lock lock(outstandingMu_);
  if (!windowRoom_.wait_for(lock, limit_, [this] { return stopped_ || outstanding_.size() < window_; }) ||
      stopped_) {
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
  windowRoom_.notify_one();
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
