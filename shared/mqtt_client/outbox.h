#pragma once
// The publications of one client. Callers queue them (at most `capacity`
// wait in each class; beyond that a caller waits up to `limit` for room);
// the network thread takes them at each turn of its loop (Serve) and writes
// them with whatever else it has, at most `window` outstanding: no thread
// hand-off per message or per burst, and a slow broker slows the callers
// instead of growing memory.
//
// Three classes, served in this order: awaited messages (a request's reply,
// awaited state), streams (time series, whose delay counts) and bulk
// (broadcaster passes, which only have to finish within their period). A
// class overtakes the ones after it; within a class the order is kept.
// Awaited messages have a share of the window that the others cannot take,
// so a burst never holds a reply back. A message that waited `limit` for
// room in the window fails ("timed out waiting for the broker").
//
// An awaited message asks the network thread for a turn at once; streams
// and bulk only when nothing is outstanding, else they go with the turn the
// next acknowledgement brings: a burst costs few wake-ups and writes, and
// waits at most one round trip to the broker (or one tick of the network
// thread while traffic is steady).
//
// The outbox is open while the connection is up: a lost connection fails
// every queued and outstanding message and refuses new ones until it is
// back. Each posted message's `done` runs exactly once, on the network
// thread (acknowledged, refused, timed out, failed to write, lost) or on the
// thread that fails it at a disconnection. After Stop none runs.
//
// Threads: Post and Stop from any thread; Serve, Complete, Open and Fail
// from the network thread (Fail also from the disconnecting one). `wake`
// runs on a posting thread, with no lock held.
// Lock order: the queue's mutex and the outstanding messages' mutex are
// leaves, never held together, and neither is held while `send`, `wake` or a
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
#include <unordered_map>
#include <vector>

#include "shared/result/result.h"

namespace core::mqtt_client {

using PublishDone = std::function<void(const Status&)>;

enum class PublishClass { kAwaited, kStream, kBulk };  // the order they are served in

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    std::string topic{};
    std::string payload{};
    int qos = 0;
    bool retained = false;
    PublishDone done{};
    Clock::time_point queued{};  // set by Post
    bool awaited = false;        // set by Post: its class is kAwaited
  };
  // Writes `message`, whose completion comes under `id` through Complete; an
  // error means none will come.
  using Send = std::function<Status(const Message& message, std::uintptr_t id)>;

  // `wake` asks the network thread for a turn (Serve): at once for an
  // awaited message (true), else within its next tick.
  using Wake = std::function<void(bool awaited)>;
  Outbox(std::size_t capacity, std::size_t window, std::chrono::seconds limit, Wake wake);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `message`; an error (closed, full for `limit`, or full at once
  // unless `mayWait`, stopped) means its `done` will not run.
  Status Post(Message message, PublishClass kind, bool mayWait = true);
  // Hands on, in class order, what the window has room for, and fails what
  // waited `limit` for room.
  void Serve(const Send& send, Clock::time_point now = Clock::now());
  void Complete(std::uintptr_t id, const Status& st);
  // Accepts posts again once a connection is up.
  void Open();
  // Refuses posts and fails every queued message and every one handed on and
  // not yet completed: a broken connection may never complete them.
  void Fail(const std::string& cause);
  void Stop();

 private:
  static constexpr std::size_t kClasses = 3;
  using Batch = std::vector<Message>;

  // Takes what is due under the queue's lock: those the window has room for
  // into `taken`, in class order, those out of time into `expired`.
  void take(std::size_t outstanding, Clock::time_point now, Batch& taken, Batch& expired);
  bool remove(std::uintptr_t id, PublishDone& done);

  const std::size_t capacity_;
  const std::size_t window_;
  const std::chrono::seconds limit_;
  const Wake wake_;

  std::mutex queueMu_;
  std::condition_variable room_;
  std::array<std::deque<Message>, kClasses> queues_;  // guarded by queueMu_
  bool open_ = true;                                  // guarded by queueMu_
  bool stopping_ = false;                             // guarded by queueMu_

  std::mutex outstandingMu_;
  std::unordered_map<std::uintptr_t, PublishDone> outstanding_;  // guarded by outstandingMu_
  std::uintptr_t lastId_ = 0;                                    // guarded by outstandingMu_
  bool stopped_ = false;                                         // guarded by outstandingMu_
  // outstanding_.size(), for Post: set under outstandingMu_ before the queue
  // is next taken under queueMu_, so a Post that reads it too early put its
  // message in before that take.
  std::atomic<std::size_t> outstandingCount_{0};
};

}  // namespace core::mqtt_client
