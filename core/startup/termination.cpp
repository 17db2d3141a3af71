#include "core/startup/termination.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>

namespace core::startup {
namespace {

// Ready before main, so a request during the boot steps is kept.
struct Arrived {
  Arrived() { sem_init(&sem, 0, 0); }
  sem_t sem;
} arrived;
volatile sig_atomic_t requested = 0;

// Only async-signal-safe work here.
void onSignal(int) {
  requested = 1;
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

bool TerminationRequested() { return requested != 0; }

void WaitForTermination() {
  while (sem_wait(&arrived.sem) != 0 && errno == EINTR) {
  }
}

}  // namespace core::startup
