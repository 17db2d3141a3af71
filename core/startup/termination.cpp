#include "core/startup/termination.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>

namespace core::startup {
namespace {

sem_t arrived;

// Only async-signal-safe work here.
void onSignal(int) { sem_post(&arrived); }

}  // namespace

void CatchTermination() {
  sem_init(&arrived, 0, 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void WaitForTermination() {
  while (sem_wait(&arrived) != 0 && errno == EINTR) {
  }
}

}  // namespace core::startup
