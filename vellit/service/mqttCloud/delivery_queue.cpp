/*
 * Hands work from many posting threads to one worker through a bounded deque. Posters waiting for
 * room and the worker waiting for items share one condition variable, hence notify_all throughout.
 */
#include "vellit/service/mqttCloud/delivery_queue.h"

#include <chrono>

namespace vellit::mqttCloud {

// thread_ is declared last, so the members that run() uses exist before it starts.
deliveryQueue_t::deliveryQueue_t(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

deliveryQueue_t::~deliveryQueue_t() { Stop(); }

bool deliveryQueue_t::Post(std::function<void()> item) {
  std::unique_lock lock(mu_);
  while (!stopping_ && items_.size() >= capacity_) changed_.wait_for(lock, std::chrono::seconds(1));
  if (stopping_) return false;
  items_.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

void deliveryQueue_t::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    items_.clear();
    changed_.notify_all();
  }
  // The joinable test lets the destructor call Stop again after an explicit one.
  if (thread_.joinable()) thread_.join();
}

void deliveryQueue_t::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (stopping_) return;
    auto item = std::move(items_.front());
    items_.pop_front();
    // The item has left the deque, so a poster waiting for room may go on while it runs.
    changed_.notify_all();
    lock.unlock();
    item();
    lock.lock();
  }
}

}  // namespace vellit::mqttCloud
