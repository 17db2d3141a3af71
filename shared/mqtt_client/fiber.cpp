#include "shared/mqtt_client/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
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

// Read in a function of its own each time: a body may have moved threads.
[[gnu::noinline]] Fiber* running() { return tRunning; }
[[gnu::noinline]] Fiber* exchangeRunning(Fiber* f) {
  Fiber* before = tRunning;
  tRunning = f;
  return before;
}

}  // namespace

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)) {
  // The lowest page stays inaccessible: an overflow faults instead of
  // writing over another stack.
  const std::size_t total = kStackBytes + pageBytes();
  stack_ = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) throw std::bad_alloc();
  mprotect(stack_, pageBytes(), PROT_NONE);
  getcontext(&context_);
  context_.uc_stack.ss_sp = static_cast<char*>(stack_) + pageBytes();
  context_.uc_stack.ss_size = kStackBytes;
  context_.uc_link = nullptr;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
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
  munmap(stack_, kStackBytes + pageBytes());
}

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
  auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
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
