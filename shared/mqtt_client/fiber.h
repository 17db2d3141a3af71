#pragma once
// A stackful fiber: a function that runs on a stack of its own and may
// suspend itself, to be resumed later, also on another thread. Used by the
// task pool so that a task waiting for an answer holds no thread.
//
// Threads: one thread at a time resumes a fiber (its owner sees to that);
// Suspend is called only by the fiber's own body. A body must not hold a
// lock tied to its thread (std::mutex) across Suspend, nor keep the address
// of a thread-local across it. The body must not throw: that ends the
// process. Destroy a fiber only before its first Resume or once it ended.

#include <cstddef>
#include <functional>

#include <ucontext.h>

namespace core::mqtt_client {

class Fiber {
 public:
  // The stack is reserved, not committed: only the pages the body touches count.
  static constexpr std::size_t kStackBytes = 1 << 20;

  explicit Fiber(std::function<void()> body);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it suspends or ends; true once it has ended.
  bool Resume();
  // From inside a body: back to the thread that resumed it.
  static void Suspend();
  // Whether the calling code runs on a fiber.
  static bool Inside();

 private:
  static void entry(unsigned high, unsigned low);
  void switchOut();

  std::function<void()> body_;
  void* stack_ = nullptr;
  ucontext_t context_{};
  ucontext_t caller_{};
  bool ended_ = false;
  void* sanitizerFiber_ = nullptr;
  void* sanitizerCaller_ = nullptr;
};

}  // namespace core::mqtt_client
