#pragma once
// State a module keeps per task rather than per thread (the call-off scopes
// of a request): a TaskLocal is a thread-local pointer that a suspending
// task pool takes along with its task. When a task suspends, the pool takes
// the values of every TaskLocal off the thread and keeps them with the task;
// when it resumes, they are put back; a task starts and ends with every
// TaskLocal null on its thread, so the worker's next task starts clean.
// Besides, the pool keeps the exception state (the caught exceptions, the
// count of uncaught ones) and errno with each task in the same way.
//
// Elsewhere (a blocking pool, a thread of its own) a TaskLocal is a plain
// thread-local. Threads: each thread sees its own values. A TaskLocal is
// made once, as a namespace-scope object of the module that owns it (at
// most kTaskLocals in the process), and lives until the process ends.

#include <array>
#include <cstddef>

namespace core::mqtt_client {

inline constexpr std::size_t kTaskLocals = 8;

class TaskLocalSlot {
 public:
  TaskLocalSlot();
  TaskLocalSlot(const TaskLocalSlot&) = delete;
  TaskLocalSlot& operator=(const TaskLocalSlot&) = delete;

 protected:
  void* get() const;
  void set(void* value) const;

 private:
  const std::size_t index_;
};

template <typename T>
class TaskLocal : private TaskLocalSlot {
 public:
  T* Get() const { return static_cast<T*>(get()); }
  void Set(T* value) const { set(value); }
};

// What a task keeps on its thread: every TaskLocal's value, the exception
// state and errno.
struct TaskState {
  std::array<void*, kTaskLocals> locals{};
  std::array<void*, 3> exceptions{};  // the C++ runtime's per-thread record, as it stands
  int error = 0;
};

// For the task pool's suspension point: the calling thread's task state,
// leaving the thread as a new task finds it (no TaskLocal set, no exception
// caught or in flight, errno 0); and the state put back.
TaskState TakeTaskState();
void PutTaskState(const TaskState& state);

}  // namespace core::mqtt_client
