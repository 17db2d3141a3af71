#pragma once
// The publications of one client. Callers queue them (at most `capacity`
// wait in each of two queues; beyond that a caller waits up to `limit` for
// room); one publisher thread hands them to the MQTT library, at most
// `window` outstanding, so publishing threads never contend for the
// library's lock and its lists of outstanding messages stay short.
//
// Urgent messages (a request's reply, awaited state) go before the bulk
// (time series, broadcaster passes) and have a share of the window that
// bulk cannot take, so a burst of bulk never holds a reply back. Each
// queue keeps its own order; an urgent message may overtake bulk.
//
// Each posted message's `done` runs exactly once: on the library's thread
// when the broker acknowledged it (or refused), at FailOutstanding, or on the
// publisher thread when handing it on failed. After Stop none runs.
//
// Ownership and threads: the outbox owns the publisher thread; Stop (also
// run by the destructor) joins it and must not run on it. Post from any
// thread; Complete and FailOutstanding from the library's threads.
// Lock order: the queue's mutex and the outstanding messages' mutex are
// leaves, never held together, and neither is held while `send` or a
// `done` runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/lib/result/result.h"

namespace core::mqtt_client {

using PublishDone = std::function<void(const Status&)>;

class Outbox {
 public:
  struct Message {
    std::string topic{};
    std::string payload{};
    int qos = 0;
    bool retained = false;
    PublishDone done{};
  };
  // Hands `message` to the library, which reports its completion under `id`
  // through Complete; an error means no completion will come.
  using Send = std::function<Status(const Message& message, std::uintptr_t id)>;

  Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Send send);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `message`; an error (full for `limit`, stopped) means its `done`
  // will not run.
  Status Post(Message message, bool urgent);
  void Complete(std::uintptr_t id, const Status& st);
  // Fails every message handed on and not yet completed: a broken connection
  // may never complete them.
  void FailOutstanding(const std::string& cause);
  void Stop();

 private:
  void run();
  // Hands on one message; false once stopped.
  bool publish(Message& message, bool urgent);
  // Moves the waiting urgent messages into `into`; whether there were any.
  bool takeUrgent(std::deque<Message>& into);
  // Waits for room in the window; 0 when stopped or after `limit`.
  std::uintptr_t admit(PublishDone& done, bool urgent);
  bool take(std::uintptr_t id, PublishDone& done);

  const std::size_t capacity_;
  const std::size_t window_;
  const std::chrono::seconds limit_;
  const Send send_;

  std::mutex queueMu_;
  std::condition_variable ready_, room_;
  std::deque<Message> urgent_, bulk_;  // guarded by queueMu_
  std::atomic<std::size_t> urgentWaiting_{0};  // urgent_.size(), read without the lock
  bool stopping_ = false;                      // guarded by queueMu_

  std::mutex outstandingMu_;
  std::condition_variable windowRoom_;
  std::unordered_map<std::uintptr_t, PublishDone> outstanding_;  // guarded by outstandingMu_
  std::uintptr_t lastId_ = 0;                                    // guarded by outstandingMu_
  bool stopped_ = false;                                         // guarded by outstandingMu_

  std::thread publisher_;  // last: started once everything above exists
};

}  // namespace core::mqtt_client
