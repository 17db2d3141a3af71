#pragma once
// The publications of one client. Callers queue them (at most `capacity`
// wait in each class; beyond that a caller waits up to `limit` for room);
// one publisher thread hands them to the connection (link.h), at most
// `window` outstanding, so publishing threads never contend for its lock
// and a slow broker slows the callers instead of growing memory.
//
// Three classes, served in this order: awaited messages (a request's reply,
// awaited state), streams (time series, whose delay counts) and bulk
// (broadcaster passes, which only have to finish within their period). A
// class overtakes the ones after it; within a class the order is kept.
// Awaited messages have a share of the window that the others cannot take,
// so a burst never holds a reply back. Stream and bulk messages are
// gathered for up to kGather before they are handed on: the connection
// wakes its network thread and writes once per burst instead of once per
// message.
//
// Each posted message's `done` runs exactly once: on the network thread
// when the broker acknowledged it (or refused), at FailOutstanding, or on the
// publisher thread when handing it on failed. After Stop none runs.
//
// Ownership and threads: the outbox owns the publisher thread; Stop (also
// run by the destructor) joins it and must not run on it. Post from any
// thread; Complete and FailOutstanding from the network thread.
// Lock order: the queue's mutex and the outstanding messages' mutex are
// leaves, never held together, and neither is held while `send` or a
// `done` runs.

#include <array>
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

enum class PublishClass { kAwaited, kStream, kBulk };  // the order they are served in

class Outbox {
 public:
  struct Message {
    std::string topic{};
    std::string payload{};
    int qos = 0;
    bool retained = false;
    PublishDone done{};
  };
  // Hands `message` to the connection, which reports its completion under `id`
  // through Complete; an error means no completion will come.
  using Send = std::function<Status(const Message& message, std::uintptr_t id)>;

  Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Send send);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `message`; an error (full for `limit`, stopped) means its `done`
  // will not run.
  Status Post(Message message, PublishClass kind);
  void Complete(std::uintptr_t id, const Status& st);
  // Fails every message handed on and not yet completed: a broken connection
  // may never complete them.
  void FailOutstanding(const std::string& cause);
  void Stop();

  // Messages that end gathering early, and its longest wait.
  static constexpr std::size_t kBurst = 64;
  static constexpr std::chrono::milliseconds kGather{1};

 private:
  static constexpr std::size_t kClasses = 3;

  // Messages the publisher took from the queues, per class, in order.
  using Held = std::array<std::deque<Message>, kClasses>;

  void run();
  // Moves every queued message behind those `held` already; when none is
  // held, waits for work first (and gathers). False once stopped.
  bool refill(Held& held);
  // Whether messages of a class before `kind` wait.
  bool overtaken(std::size_t kind) const;
  enum class Handed { kOn, kOvertaken, kStopped };
  struct Admission {
    Handed outcome;
    std::uintptr_t id = 0;  // with kOn; 0 after waiting `limit` for room
  };

  // Hands on one message (kOn, also when that failed and its `done` ran),
  // or leaves it queued because an earlier class came in while it waited
  // for room, or because the outbox stopped.
  Handed publish(Message& message, std::size_t kind);
  // Waits for room in the window and records `done` under a new id.
  Admission admit(PublishDone& done, std::size_t kind);
  bool remove(std::uintptr_t id, PublishDone& done);

  const std::size_t capacity_;
  const std::size_t window_;
  const std::chrono::seconds limit_;
  const Send send_;

  std::mutex queueMu_;
  std::condition_variable ready_, room_;
  std::array<std::deque<Message>, kClasses> queues_;     // guarded by queueMu_
  std::array<std::atomic<std::size_t>, kClasses> waiting_{};  // queues_[i].size(), read without the lock
  bool stopping_ = false;                                // guarded by queueMu_

  std::mutex outstandingMu_;
  std::condition_variable windowRoom_;
  std::unordered_map<std::uintptr_t, PublishDone> outstanding_;  // guarded by outstandingMu_
  std::uintptr_t lastId_ = 0;                                    // guarded by outstandingMu_
  std::atomic<std::size_t> roomWaitedFor_{kClasses};  // the class admit waits for; kClasses: none
  bool stopped_ = false;                                         // guarded by outstandingMu_

  std::thread publisher_;  // last: started once everything above exists
};

}  // namespace core::mqtt_client
