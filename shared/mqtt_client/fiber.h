#pragma once
// A stackful fiber: a function that runs on a stack of its own and may
// suspend itself, to be resumed later, also on another thread. Used by the
// task pool so that a task waiting for an answer holds no thread.
//
// Threads: one thread at a time resumes a fiber (its owner sees to that);
// Suspend is called only by the fiber's own body. A body must not hold a
// lock tied to its thread (std::mutex) across Suspend, nor keep the address
// of a thread-local across it. The body must not throw: that ends the
// process. Destroy a fiber only before its first Resume or once it ended;
// any thread may make or destroy one.
//
// Stacks: each fiber takes a stack from a process-wide list of spare stacks
// and gives it back when destroyed; only when the list is empty or full is a
// stack mapped or unmapped. The list's lock is a leaf, held only while a
// stack is taken or given back. Spare stacks stay mapped until the process
// ends and keep the pages their last bodies touched.

#include <cstddef>
#include <functional>

#include <ucontext.h>

namespace core::mqtt_client {

class Fiber {
 public:
  // Reserved, not committed: only the pages a body touches count.
  // Over four times the deepest request measured (69 KiB, bcrypt's 32 KiB state included), to a power of two.
  static constexpr std::size_t kStackBytes = 512 << 10;
  // Spare stacks kept for the next fibers; beyond them a stack is unmapped.
  static constexpr std::size_t kSpareStacks = 64;

  // Throws std::bad_alloc when no stack can be mapped.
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
  // Spare stacks held now, for tests.
  static std::size_t SpareStacks();

 private:
  static void entry(unsigned high, unsigned low);
  void switchOut();

  std::function<void()> body_;
  void* stack_ = nullptr;  // the guard page, then kStackBytes of stack
  ucontext_t context_{};
  ucontext_t caller_{};
  bool ended_ = false;
  void* sanitizerFiber_ = nullptr;
  void* sanitizerCaller_ = nullptr;
};

}  // namespace core::mqtt_client
