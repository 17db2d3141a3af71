/*
 * Reads commands from standard input until the input ends or a line is not two words long, and
 * separately offers a wait for a termination signal. The signal handler just writes a byte to a
 * pipe and the waiting thread does the rest, since few calls are allowed inside a handler.
 */
#include "vellit/service/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "vellit/service/log.h"

namespace vellit {
namespace {

// At file scope because a handler is passed no context. The pipe must be open before the handler
// is installed.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signo) {
  // Signal numbers fit one byte, for instance 15 for SIGTERM.
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const double total = std::chrono::duration<double>(d).count();
  // Each cast drops the fraction: 3723.5 s gives 1 h, the remaining 123.5 s give 2 min, and 3.5 s
  // are left: `1h2m3.5s`.
  const long long hours = static_cast<long long>(total / 3600);
  const long long minutes = static_cast<long long>((total - hours * 3600.0) / 60);
  const double seconds = total - hours * 3600.0 - minutes * 60.0;
  std::ostringstream out;
  if (hours > 0) out << hours << "h";
  if (hours > 0 || minutes > 0) out << minutes << "m";
  out << seconds << "s";
  return out.str();
}

std::string RunConsole(const engine_t& engine, std::chrono::steady_clock::time_point start) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // An empty line has no words and so ends the console as well.
    if (w.size() != 2) return "unexpected newline";
    Log("tick - runtime ", FormatDuration(std::chrono::steady_clock::now() - start));
    Log("onCmd - ", w[0], w[1]);
    if (w[0] == "q") {
      std::fflush(nullptr);
      // _Exit runs no destructors or exit handlers and need not flush stdio, hence the fflush
      // before it.
      std::_Exit(0);  // no shutdown steps
    }
    if (w[0] == "s") {
      Log("current status");
      std::cout << engine.StatusReport() << std::flush;
    } else {
      Log("allowed commands:");
      Log("q - quit");
      Log("s - status");
    }
  }
  return std::cin.eof() ? "EOF" : "read error";
}

std::string WaitForTerminationSignal() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return std::string("no signal pipe: ") + std::strerror(errno);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  for (;;) {
    pollfd p{gSignalPipe[0], POLLIN, 0};
    // A timeout gives 0 and an interrupted poll gives -1; both go round again, and a byte written
    // meanwhile makes the next poll return at once.
    if (::poll(&p, 1, 60000) <= 0) continue;
    unsigned char signo = 0;
    if (::read(gSignalPipe[0], &signo, 1) == 1) return strsignal(signo);
  }
}

}  // namespace vellit
