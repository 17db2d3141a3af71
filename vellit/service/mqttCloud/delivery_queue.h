#pragma once
// Runs posted work one item at a time, in posting order, on one thread of
// its own: the engine's events never overlap, whichever threads the broker
// client delivers on.
//
// Bounded: Post waits while the queue is full (the broker then waits for us),
// in slices, and gives up (returns false) only once Stop has begun.
// Threads: Post from any thread but the queue's own; Stop (also run by the
// destructor) lets the running item finish, drops the rest and joins.
// Lock: one internal mutex, never held while an item runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vellit::mqttCloud {

class deliveryQueue_t {
 public:
  explicit deliveryQueue_t(std::size_t capacity);
  ~deliveryQueue_t();
  deliveryQueue_t(const deliveryQueue_t&) = delete;
  deliveryQueue_t& operator=(const deliveryQueue_t&) = delete;

  bool Post(std::function<void()> item);
  void Stop();

 private:
  void run();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vellit::mqttCloud
