#include "core/startup/termination.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>

namespace core::startup {
namespace {

sem_t arrived;
volatile sig_atomic_t requested = 0;

// Only async-signal-safe work here.
void onSignal(int) {
  requested = 1;
  sem_post(&arrived);
}

}  // namespace

void CatchTermination() {
  sem_init(&arrived, 0, 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool TerminationRequested() { return requested != 0; }

void WaitForTermination() {
  while (sem_wait(&arrived) != 0 && errno == EINTR) {
  }
}

}  // namespace core::startup
