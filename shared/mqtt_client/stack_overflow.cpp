/*
 * Sets one SIGSEGV handler for the process and an alternate stack for each thread that calls
 * WatchStackOverflows. On a fault the handler asks Fiber for the label belonging to the faulting
 * address, logs it if there is one, and passes the signal on to what `gPrevious` holds.
 * `gPrevious` is filled by install, which the once flag runs a single time.
 */
#include "shared/mqtt_client/stack_overflow.h"

#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/log_line.h"

namespace core::mqtt_client {
namespace {

constexpr std::size_t kAltStackBytes = 64 << 10;

struct sigaction gPrevious {};

void reportOverflow(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (const char* label = Fiber::OverflowedLabel(info->si_addr)) {
    LogLine(LogLevel::kCritical, "reportOverflow")
        .Text("Stack overflow in the fiber running '")
        .Text(label)
        .Text("': the process ends")
        .Write();
  }
  errno = savedErrno;
  // The two handler pointers may share storage, so SA_SIGINFO has to be looked at first to know
  // which one is set.
  if ((gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_sigaction) return gPrevious.sa_sigaction(signo, info, context);
  if (!(gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN)
    return gPrevious.sa_handler(signo);
  // The faulting instruction runs again and the default action ends the
  // process by the signal.
  signal(SIGSEGV, SIG_DFL);
}

void install() {
  // Done in ordinary context, before a fault can make the handler write a log line.
  SetLogLineZone();
  struct sigaction action {};
  action.sa_sigaction = reportOverflow;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPrevious);
}

// The calling thread's alternate signal stack, unless it has one already.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    // A stack set up by someone else stays in use; `mapped_` stays null, so the destructor leaves
    // it alone too.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* mapped = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = mapped;
    ours.ss_size = kAltStackBytes;
    if (sigaltstack(&ours, nullptr) != 0) {
      munmap(mapped, kAltStackBytes);
      return;
    }
    mapped_ = mapped;
  }
  ~AltStack() {
    if (!mapped_) return;
    // Switched off before the unmapping, or a later signal would run on memory that is gone.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapped_, kAltStackBytes);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* mapped_ = nullptr;
};

}  // namespace

void WatchStackOverflows() {
  static std::once_flag installed;
  std::call_once(installed, install);
  thread_local AltStack altStack;
}

}  // namespace core::mqtt_client
