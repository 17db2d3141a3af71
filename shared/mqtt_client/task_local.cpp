#include "shared/mqtt_client/task_local.h"

#include <cxxabi.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace core::mqtt_client {
namespace {

// The C++ runtime's per-thread exception record (libstdc++'s
// __cxa_eh_globals): the exceptions being handled, innermost first, and the
// count of those thrown and not yet caught. A task suspended inside a catch
// keeps its exception there; another task on the thread would end it.
struct ExceptionGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
#ifdef __ARM_EABI_UNWINDER__
  void* propagatingExceptions;
#endif
};
static_assert(sizeof(ExceptionGlobals) <= sizeof(TaskState::exceptions));

std::atomic<std::size_t> made{0};
thread_local std::array<void*, kTaskLocals> tLocals{};

std::size_t reserve() {
  const std::size_t index = made.fetch_add(1);
  if (index >= kTaskLocals) {
    std::fputs("more TaskLocal objects than kTaskLocals\n", stderr);
    std::abort();
  }
  return index;
}

}  // namespace

TaskLocalSlot::TaskLocalSlot() : index_(reserve()) {}

void* TaskLocalSlot::get() const { return tLocals[index_]; }

void TaskLocalSlot::set(void* value) const { tLocals[index_] = value; }

TaskState TakeTaskState() {
  TaskState state;
  state.locals = std::exchange(tLocals, {});
  void* globals = abi::__cxa_get_globals();
  std::memcpy(state.exceptions.data(), globals, sizeof(ExceptionGlobals));
  std::memset(globals, 0, sizeof(ExceptionGlobals));
  state.error = std::exchange(errno, 0);
  return state;
}

void PutTaskState(const TaskState& state) {
  tLocals = state.locals;
  std::memcpy(abi::__cxa_get_globals(), state.exceptions.data(), sizeof(ExceptionGlobals));
  errno = state.error;
}

}  // namespace core::mqtt_client
