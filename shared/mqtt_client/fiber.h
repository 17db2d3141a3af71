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
// Switch: Boost.Context's fcontext, which saves and restores only the
// registers the calling convention keeps (some 25 ns a round trip, against
// some 3 us for swapcontext and its two signal-mask system calls).
//
// Stacks: each fiber takes a stack from a process-wide list of spare stacks
// and gives it back when destroyed; only when the list is empty or full is a
// stack mapped or unmapped. The list's lock is a leaf, held only while a
// stack is taken or given back. Spare stacks stay mapped until the process
// ends and keep the pages their last bodies touched. Below each stack lies
// an inaccessible guard: an overflow faults there, and a thread that
// resumes fibers reports it (stack_overflow.h) with the fiber's label.
// Under an address-space limit a stack is refused (std::bad_alloc) where
// it would leave too little room for the heap (address_room.h).

#include <cstddef>
#include <functional>
#include <string_view>

namespace core::mqtt_client {

class Fiber {
 public:
  // The deepest request measured used 71 KiB (remote_update/otp; painted
  // stacks of 4,063 requests of 176 kinds from every service's tests,
  // validation failures and values of 100,000 digits included): over five
  // times that, and narrow enough that TaskPool::kAwaitingTotal suspended
  // fibers with their guards take under 1 GiB. That is what they commit
  // where the kernel counts every writable mapping (vm.overcommit_memory=2
  // ignores MAP_NORESERVE), so a host with strict overcommit holds them.
  static constexpr std::size_t kStackBytes = 384 << 10;
  // Wider than any frame, so that no frame steps over it into other memory.
  static constexpr std::size_t kGuardBytes = 64 << 10;
  // Spare stacks kept for the next fibers; beyond them a stack is unmapped.
  static constexpr std::size_t kSpareStacks = 64;
  // The longest label kept, in bytes.
  static constexpr std::size_t kLabelBytes = 255;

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
  // From inside a body: names its work (a request's topic) for the report
  // of an overflow; cut to kLabelBytes, control characters shown as '?'.
  // Outside a fiber it does nothing.
  static void Label(std::string_view label);
  // Async-signal-safe: the label of the fiber that runs on the calling
  // thread when `address` lies in its stack's guard, else nullptr.
  static const char* OverflowedLabel(const void* address);
  // Spare stacks held now, for tests.
  static std::size_t SpareStacks();

 private:
  friend struct FiberStart;  // the body's first frame
  void run();
  void switchOut();

  std::function<void()> body_;
  void* stack_ = nullptr;    // the guard, then kStackBytes of stack
  void* context_ = nullptr;  // where the body goes on
  void* caller_ = nullptr;   // where the last Resume waits
  bool ended_ = false;
  char label_[kLabelBytes + 1] = {};
  // Sanitizers' bookkeeping of the switches (unused without them).
  void* tsanFiber_ = nullptr;
  void* tsanCaller_ = nullptr;
  void* asanFakeStack_ = nullptr;
  const void* callerStack_ = nullptr;
  std::size_t callerStackBytes_ = 0;
};

}  // namespace core::mqtt_client
