// The cost of a fiber's switch, which every request on the suspending pool
// pays at least once: Resume and Suspend round trips on one thread, and a
// fiber made, run and ended (its stack taken from the spare list). Beside
// them a round trip between two ucontext contexts by swapcontext, the switch
// the fibers began with (it saves and restores the signal mask, a system
// call each way). Each figure is the best of --runs runs, as other work on
// the machine only ever adds to it. Run by `scripts/bench fiber`.
//
// Usage: fiber_bench [--rounds N] [--runs N]

#include <ucontext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/bench/bench_support.h"
#include "shared/mqtt_client/fiber.h"

namespace {

using Clock = std::chrono::steady_clock;
using core::mqtt_client::Fiber;

// Nanoseconds per step of `steps` done by `run`, the best of `runs`.
double bestNanos(int runs, long steps, const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    run();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(steps));
  }
  return best;
}

double fiberRoundTrip(int runs, long rounds) {
  return bestNanos(runs, rounds, [rounds] {
    Fiber fiber([rounds] {
      for (long i = 0; i < rounds; ++i) Fiber::Suspend();
    });
    while (!fiber.Resume()) {
    }
  });
}

double fiberLife(int runs, long fibers) {
  return bestNanos(runs, fibers, [fibers] {
    for (long i = 0; i < fibers; ++i) {
      Fiber fiber([] {});
      fiber.Resume();
    }
  });
}

ucontext_t gMain;
ucontext_t gOther;
long gRounds = 0;

void bounce() {
  for (long i = 0; i < gRounds; ++i) swapcontext(&gOther, &gMain);
}

double swapcontextRoundTrip(int runs, long rounds) {
  std::vector<char> stack(256 << 10);
  return bestNanos(runs, rounds, [&] {
    gRounds = rounds;
    getcontext(&gOther);
    gOther.uc_stack.ss_sp = stack.data();
    gOther.uc_stack.ss_size = stack.size();
    gOther.uc_link = &gMain;
    makecontext(&gOther, bounce, 0);
    for (long i = 0; i <= rounds; ++i) swapcontext(&gMain, &gOther);
  });
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = 2'000'000;
  int runs = 5;
  const bool parsed = core::bench::ArgumentsParsed("fiber_bench", [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return false;
      if (arg == "--rounds") {
        rounds = std::stol(argv[++i]);
      } else if (arg == "--runs") {
        runs = std::stoi(argv[++i]);
      } else {
        return false;
      }
    }
    return rounds > 0 && runs > 0;
  });
  if (!parsed) return 2;
  fmt::print("Fiber switch, one thread, best of {} runs of {} round trips\n", runs, rounds);
  fmt::print("fiber round trip (Resume, Suspend): {:.1f} ns\n", fiberRoundTrip(runs, rounds));
  fmt::print("swapcontext round trip, for comparison: {:.1f} ns\n", swapcontextRoundTrip(runs, rounds));
  fmt::print("fiber made, run and ended: {:.2f} us\n", fiberLife(runs, rounds / 10) / 1000);
  return 0;
}
