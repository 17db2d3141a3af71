#pragma once
// Process-wide state of the start-up, created at start and kept until the
// process ends.
//
// Threads: the main thread and the connect handlers (on the client's event
// thread) read and write these; each is atomic or locked on its own, and no
// lock is held while another is taken.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace core::startup {

// A signal that is given once and then stays given.
class OneShot {
 public:
  void Give();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable given_;
  bool done_ = false;
};

// False once shutdown has begun: connect handlers then return at once and a
// lost connection announces no reconnection.
extern std::atomic<bool> shouldRestart;
// Given by the first connect handler after its own steps.
extern OneShot mqttConnected;
// Whether mqttConnected has been given.
extern std::atomic<bool> mqttInitialized;

}  // namespace core::startup
