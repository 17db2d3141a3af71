#include "shared/mqtt_client/stack_overflow.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "shared/mqtt_client/fiber.h"

namespace core::mqtt_client {
namespace {

constexpr std::size_t kAltStackBytes = 64 << 10;

struct sigaction gPrevious {};
// The local zone's offset from UTC when the handler was installed, in
// seconds: the handler may not read the zone itself.
long gUtcOffset = 0;

// One log line built in place, without the heap.
class Line {
 public:
  void Text(std::string_view s) {
    for (char c : s)
      if (n_ < sizeof buf_) buf_[n_++] = c;
  }
  void Number(long v, int width) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && k < 20);
    while (k < width) digits[k++] = '0';
    while (k > 0) Text({&digits[--k], 1});
  }
  void Write() const {
    for (std::size_t done = 0; done < n_;) {
      const ssize_t n = write(STDOUT_FILENO, buf_ + done, n_ - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char buf_[512];
  std::size_t n_ = 0;
};

// "[2026-12-17T01:02:03.456+01:00][CRIT]" in the logger's colour.
void stamp(Line& line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + gUtcOffset;
  long days = local / 86400;
  long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (H. Hinnant's days_from_civil, inverted).
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2);
  const long offset = gUtcOffset < 0 ? -gUtcOffset : gUtcOffset;
  line.Text("\x1b[35m[");
  line.Number(year, 4);
  line.Text("-");
  line.Number(month, 2);
  line.Text("-");
  line.Number(day, 2);
  line.Text("T");
  line.Number(secs / 3600, 2);
  line.Text(":");
  line.Number(secs / 60 % 60, 2);
  line.Text(":");
  line.Number(secs % 60, 2);
  line.Text(".");
  line.Number(now.tv_nsec / 1000000, 3);
  line.Text(gUtcOffset < 0 ? "-" : "+");
  line.Number(offset / 3600, 2);
  line.Text(":");
  line.Number(offset / 60 % 60, 2);
  line.Text("][CRIT]\x1b[0m");
}

void reportOverflow(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (const char* label = Fiber::OverflowedLabel(info->si_addr)) {
    Line line;
    stamp(line);
    line.Text(" (reportOverflow) Stack overflow in the fiber running '");
    line.Text(label);
    line.Text("': the process ends\n");
    line.Write();
  }
  errno = savedErrno;
  if ((gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_sigaction) return gPrevious.sa_sigaction(signo, info, context);
  if (!(gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN)
    return gPrevious.sa_handler(signo);
  // The faulting instruction runs again and the default action ends the
  // process by the signal.
  signal(SIGSEGV, SIG_DFL);
}

void install() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) gUtcOffset = local.tm_gmtoff;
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
