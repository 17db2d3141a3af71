#include "shared/mqtt_client/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

#if defined(__SANITIZE_THREAD__)
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace core::mqtt_client {
namespace {

thread_local Fiber* tRunning = nullptr;

std::size_t pageBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

std::size_t mappedBytes() { return Fiber::kStackBytes + pageBytes(); }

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
  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) return stacks_[--count_];
    }
    // The lowest page stays inaccessible: an overflow faults instead of
    // writing over another stack.
    void* stack = mmap(nullptr, mappedBytes(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(stack, pageBytes(), PROT_NONE) != 0) {
      munmap(stack, mappedBytes());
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
    munmap(stack, mappedBytes());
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

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)), stack_(spares().Take()) {
  getcontext(&context_);
  context_.uc_stack.ss_sp = static_cast<char*>(stack_) + pageBytes();
  context_.uc_stack.ss_size = kStackBytes;
  context_.uc_link = nullptr;
  // makecontext passes ints: the address goes in two halves, 64 bits wide
  // whatever the width of a pointer.
  const auto self = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(self >> 32),
              static_cast<unsigned>(self & 0xffffffffu));
#if defined(__SANITIZE_THREAD__)
  sanitizerFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(sanitizerFiber_);
#endif
  spares().Give(stack_);
}

std::size_t Fiber::SpareStacks() { return spares().Count(); }

bool Fiber::Resume() {
  if (ended_) return true;
  Fiber* outer = exchangeRunning(this);
#if defined(__SANITIZE_THREAD__)
  sanitizerCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizerFiber_, 0);
#endif
  swapcontext(&caller_, &context_);
  exchangeRunning(outer);
  return ended_;
}

void Fiber::switchOut() {
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(sanitizerCaller_, 0);
#endif
  swapcontext(&context_, &caller_);
}

void Fiber::Suspend() {
  if (Fiber* self = running()) self->switchOut();
}

bool Fiber::Inside() { return running() != nullptr; }

void Fiber::entry(unsigned high, unsigned low) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(high) << 32) | low;
  auto* self = reinterpret_cast<Fiber*>(static_cast<std::uintptr_t>(bits));
  try {
    self->body_();
  } catch (...) {
    std::terminate();
  }
  self->body_ = nullptr;
  self->ended_ = true;
  self->switchOut();  // never resumed again
}

}  // namespace core::mqtt_client
