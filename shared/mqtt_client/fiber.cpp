/*
 * Runs a function on a stack of its own, so that it can stop midway and go on later, even on
 * another thread. Resume jumps from the caller's stack into the body and comes back when the body
 * suspends or ends. A thread-local pointer to the running fiber lets the static calls made inside
 * a body find their fiber. Stacks come from a shared, locked list of spares and return to it when
 * the fiber is destroyed.
 */
#include "shared/mqtt_client/fiber.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

#include <boost/context/detail/fcontext.hpp>

#include "shared/mqtt_client/address_room.h"
#include "shared/mqtt_client/stack_overflow.h"

#if defined(__SANITIZE_THREAD__)
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace core::mqtt_client {

namespace fcontext = boost::context::detail;

namespace {

thread_local Fiber* tRunning = nullptr;

constexpr std::size_t kMappedBytes = Fiber::kGuardBytes + Fiber::kStackBytes;

// Read in a function of its own each time: a body may have moved threads.
[[gnu::noinline]] Fiber* running() { return tRunning; }
[[gnu::noinline]] Fiber* exchangeRunning(Fiber* f) {
  Fiber* before = tRunning;
  tRunning = f;
  return before;
}

// Most tasks never suspend: reusing their stacks spares them an mmap, an
// mprotect and a munmap (with its TLB shootdown) each.
class StackList {
 public:
  // A spare comes back with its guard still in place and its old contents uncleared. Each failure
  // unmaps what was mapped and ends in std::bad_alloc.
  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) return stacks_[--count_];
    }
    void* stack = mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::bad_alloc();
    if (!AddressRoomLeft()) {
      munmap(stack, kMappedBytes);
      throw std::bad_alloc();
    }
    // The guard is the low end, which a stack growing down reaches last: an overflow faults there
    // instead of writing into a neighbouring mapping.
    if (mprotect(stack, Fiber::kGuardBytes, PROT_NONE) != 0) {
      munmap(stack, kMappedBytes);
      throw std::bad_alloc();
    }
    return stack;
  }

  void Give(void* stack) {
    {
      std::lock_guard lock(mu_);
      if (count_ < stacks_.size()) {
        stacks_[count_++] = stack;
        return;
      }
    }
    munmap(stack, kMappedBytes);
  }

  std::size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::array<void*, Fiber::kSpareStacks> stacks_{};
  std::size_t count_ = 0;
};

// Never destroyed: a fiber may end after static destruction began.
StackList& spares() {
  static auto* list = new StackList;
  return *list;
}

}  // namespace

// The body's first frame, on the fiber's stack: `from` is where Resume waits.
struct FiberStart {
  static void run(fcontext::transfer_t from) {
    auto* self = static_cast<Fiber*>(from.data);
    self->caller_ = from.fctx;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &self->callerStack_, &self->callerStackBytes_);
#endif
    self->run();
  }
};

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)), stack_(spares().Take()) {
  // The context takes the stack's high end, and its size leaves the guard out.
  char* top = static_cast<char*>(stack_) + kMappedBytes;
  context_ = fcontext::make_fcontext(top, kStackBytes, &FiberStart::run);
#if defined(__SANITIZE_THREAD__)
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

// Nothing unwinds a body that is still suspended: the locals on its stack are not destroyed before
// the stack is handed on.
Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(tsanFiber_);
#endif
  spares().Give(stack_);
}

std::size_t Fiber::SpareStacks() { return spares().Count(); }

// True once the body has ended, also for later calls; false when it merely suspended.
bool Fiber::Resume() {
  if (ended_) return true;
  WatchStackOverflows();
  Fiber* outer = exchangeRunning(this);
#if defined(__SANITIZE_THREAD__)
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, static_cast<char*>(stack_) + kGuardBytes, kStackBytes);
#endif
  // Each jump uses up the context it goes to, so the one that comes back, where the body stopped,
  // must replace it.
  context_ = fcontext::jump_fcontext(context_, this).fctx;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  // Puts back the fiber whose body called this Resume, or null on a plain thread, so nested fibers
  // work.
  exchangeRunning(outer);
  return ended_;
}

void Fiber::switchOut() {
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  // An ended body's fake frames go with it.
  __sanitizer_start_switch_fiber(ended_ ? nullptr : &asanFakeStack_, callerStack_, callerStackBytes_);
#endif
  // The next Resume may come from another thread: it is the caller now.
  caller_ = fcontext::jump_fcontext(caller_, nullptr).fctx;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(asanFakeStack_, &callerStack_, &callerStackBytes_);
#endif
}

void Fiber::Suspend() {
  if (Fiber* self = running()) self->switchOut();
}

bool Fiber::Inside() { return running() != nullptr; }

void Fiber::Label(std::string_view label) {
  Fiber* self = running();
  if (!self) return;
  const std::size_t n = std::min(label.size(), kLabelBytes);
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, or bytes from 0x80 up could count as control characters where char is signed.
    // "a\nb" becomes "a?b".
    const auto c = static_cast<unsigned char>(label[i]);
    self->label_[i] = c < 0x20 || c == 0x7f ? '?' : label[i];
  }
  self->label_[n] = '\0';
}

// Takes no lock and allocates nothing. The range is half-open: the first byte above the guard is
// ordinary stack and gives null.
const char* Fiber::OverflowedLabel(const void* address) {
  const Fiber* self = tRunning;
  if (!self) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto guard = reinterpret_cast<std::uintptr_t>(self->stack_);
  return at >= guard && at < guard + kGuardBytes ? self->label_ : nullptr;
}

void Fiber::run() {
  try {
    body_();
  } catch (...) {
    // No caller's frame lies below this one for an exception to unwind into.
    std::terminate();
  }
  // Destroys the captures while still on the fiber, before Resume reports the end.
  body_ = nullptr;
  ended_ = true;
  switchOut();  // never resumed again
}

}  // namespace core::mqtt_client
