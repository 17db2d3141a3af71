/*
 * Stands in front of the C library's pthread mutex and read-write lock functions, forwarding each
 * call to the next definition and keeping a per-thread tally of the ones that succeed. Every
 * wrapper hands its own name and a step of 1 or -1 to `through`, which returns the real result
 * unchanged. HeldThreadLocks reads the tally of the calling thread.
 */
#include "shared/mqtt_client/thread_locks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace {

// A count, not a set: a recursive mutex locked twice adds 2 and needs two unlocks.
thread_local int tHeld = 0;

// A function's name as a template argument.
template <std::size_t N>
struct Name {
  // N includes the terminating null, so `chars` is a C string that dlsym can take.
  constexpr Name(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

// Calls the definition that this file's one of `name` stands in front of,
// found at the first call (a library may lock before this file's
// initialisers ran), and counts a success as `step`.
template <Name name, int step, typename... Args>
int through(Args... args) {
  // One pointer per instantiation, so per function name. Relaxed order is enough: racing threads
  // look up the same name and store the same address.
  static constinit std::atomic<int (*)(Args...)> next{nullptr};
  auto f = next.load(std::memory_order_relaxed);
  if (!f) {
    // RTLD_NEXT searches only past the object holding this code; an ordinary lookup could return
    // this very wrapper and recurse without end.
    f = reinterpret_cast<int (*)(Args...)>(dlsym(RTLD_NEXT, name.chars));
    next.store(f, std::memory_order_relaxed);
  }
  const int result = f(args...);
  // A trylock that returns EBUSY or a timed lock that returns ETIMEDOUT leaves the tally as it
  // was.
  if (result == 0) tHeld += step;
  return result;
}

using Mutex = pthread_mutex_t*;
using RwLock = pthread_rwlock_t*;
using Deadline = const timespec*;

}  // namespace

namespace core::mqtt_client {

int HeldThreadLocks() { return tHeld; }

}  // namespace core::mqtt_client

extern "C" {

int pthread_mutex_lock(Mutex m) { return through<"pthread_mutex_lock", 1>(m); }
int pthread_mutex_trylock(Mutex m) { return through<"pthread_mutex_trylock", 1>(m); }
int pthread_mutex_timedlock(Mutex m, Deadline at) { return through<"pthread_mutex_timedlock", 1>(m, at); }
int pthread_mutex_clocklock(Mutex m, clockid_t c, Deadline at) { return through<"pthread_mutex_clocklock", 1>(m, c, at); }
int pthread_mutex_unlock(Mutex m) { return through<"pthread_mutex_unlock", -1>(m); }
int pthread_rwlock_rdlock(RwLock l) { return through<"pthread_rwlock_rdlock", 1>(l); }
int pthread_rwlock_wrlock(RwLock l) { return through<"pthread_rwlock_wrlock", 1>(l); }
int pthread_rwlock_tryrdlock(RwLock l) { return through<"pthread_rwlock_tryrdlock", 1>(l); }
int pthread_rwlock_trywrlock(RwLock l) { return through<"pthread_rwlock_trywrlock", 1>(l); }
int pthread_rwlock_timedrdlock(RwLock l, Deadline at) { return through<"pthread_rwlock_timedrdlock", 1>(l, at); }
int pthread_rwlock_timedwrlock(RwLock l, Deadline at) { return through<"pthread_rwlock_timedwrlock", 1>(l, at); }
int pthread_rwlock_clockrdlock(RwLock l, clockid_t c, Deadline at) {
  return through<"pthread_rwlock_clockrdlock", 1>(l, c, at);
}
int pthread_rwlock_clockwrlock(RwLock l, clockid_t c, Deadline at) {
  return through<"pthread_rwlock_clockwrlock", 1>(l, c, at);
}
int pthread_rwlock_unlock(RwLock l) { return through<"pthread_rwlock_unlock", -1>(l); }

}  // extern "C"
