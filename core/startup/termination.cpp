#include "core/startup/termination.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace core::startup {
namespace {

// Ready before main, so a request during the boot steps is kept.
struct Arrived {
  Arrived() { sem_init(&sem, 0, 0); }
  sem_t sem;
} arrived;
static_assert(std::atomic<bool>::is_always_lock_free);
// Lock-free, so the signal handler may set it; read by any thread.
std::atomic<bool> requested{false};

// Only async-signal-safe work here.
void onSignal(int) {
  requested = true;
  sem_post(&arrived.sem);
}

}  // namespace

void CatchTermination() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void RequestTermination() { onSignal(0); }

bool TerminationRequested() { return requested; }

void WaitForTermination() {
  while (sem_wait(&arrived.sem) != 0 && errno == EINTR) {
  }
}

}  // namespace core::startup
