#pragma once
// One `core` serves an installation at a time: the one that holds a
// session-level advisory lock on the installation's database, taken on a
// connection of its own before the broker connection and held for the life
// of the process. The server frees it when that session ends, also when the
// process is killed (its connection drops). A `core` started while another
// still runs (a rolling update starts the next before the last has ended)
// waits for it, so the running one keeps the broker and its client id
// through its stop's grace.
//
// The lock's connection lost (the server restarted, the session was ended):
// the holder serves on and takes the lock again as soon as the server
// answers; a waiter whose own connection broke first gives it a head start
// longer than a connection attempt. A holder that finds the lock taken by
// another no longer serves the installation: `lost` runs (core then stops as
// at SIGTERM, answering the requests under way in its grace, and the other
// leaves it the broker meanwhile: startup/presence.h). The connection
// carries TCP keep-alives (ConnectionText), so a cut one is noticed.
//
// Threads: Take blocks its caller; the holder's watcher is a thread of the
// object, stopped and joined by the destructor (which waits out a
// connection attempt under way, at most the connect time-out), and the lock
// is free once it has returned.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/result/result.h"

namespace core::models {

class ServingLock {
 public:
  using LostHandler = std::function<void(const std::string& why)>;
  struct Session;  // the database session that holds the lock

  // Returns once this process holds the lock, after logging NOTICE that it
  // waits for the running core when another holds it; the wait has no end
  // of its own (each attempt has the connection's time-outs). An error only
  // when the first connection fails.
  static Result<std::unique_ptr<ServingLock>> Take(const std::string& connectionText,
                                                   std::chrono::seconds connectTimeout, LostHandler lost);
  ~ServingLock();
  ServingLock(const ServingLock&) = delete;
  ServingLock& operator=(const ServingLock&) = delete;

 private:
  ServingLock(std::string connectionText, std::unique_ptr<Session> session, LostHandler lost);
  void watch();
  // Reconnects and tries the lock until it is this process's again (true)
  // or another's (false); nullopt when stopped.
  std::optional<bool> takeAgain();
  // Waits `pause` or until stopped; true when stopped.
  bool stopped(std::chrono::milliseconds pause);

  const std::string connectionText_;
  std::unique_ptr<Session> session_;  // the watcher's only
  const LostHandler lost_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread watcher_;
};

}  // namespace core::models
