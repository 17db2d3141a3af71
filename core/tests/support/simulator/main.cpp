// gateway_simulator: plays gateways against a broker; see simulator.h.
// Usage: gateway_simulator [--broker URL] [--prefix P] [--gateways N] [--tools M]
//          [--sensors K] [--rate PACKETS_PER_S] [--seconds S] [--max-packets N]
//          [--connections C] [--no-hellos] [--username U --password-file F]
//          [--warning-share W] [--alarm-share A]
// The password is read from a file (its first line), never from the command
// line, where every user of the machine could read it.
// Prints "published <packets> packets in <seconds> s" and exits 0, or the
// error on standard error and exits 1. SIGINT and SIGTERM end the run as
// its time does: the gateways clear their hellos.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "core/tests/support/simulator/simulator.h"

namespace {

bool parse(int argc, char** argv, core::simulator::Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-hellos") {
      o.hellos = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--broker") o.broker = value;
    else if (flag == "--prefix") o.gatewayPrefix = value;
    else if (flag == "--gateways") o.gateways = std::stoi(value);
    else if (flag == "--tools") o.tools = std::stoi(value);
    else if (flag == "--sensors") o.sensors = std::stoi(value);
    else if (flag == "--rate") o.rate = std::stod(value);
    else if (flag == "--seconds") o.duration = std::chrono::seconds(std::stoi(value));
    else if (flag == "--max-packets") o.maxPackets = std::stoull(value);
    else if (flag == "--connections") o.connections = std::stoi(value);
    else if (flag == "--username") o.username = value;
    else if (flag == "--password-file") {
      std::ifstream in(value);
      if (!std::getline(in, o.password)) return false;
    } else if (flag == "--warning-share") o.warningShare = std::stod(value);
    else if (flag == "--alarm-share") o.alarmShare = std::stod(value);
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  core::simulator::Options options;
  bool ok = false;
  try {
    ok = parse(argc, argv, options);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::cerr << "gateway_simulator: bad arguments; see the head of main.cpp" << std::endl;
    return 1;
  }
  // The signals go to one thread that waits for them; after the run, the
  // process sends itself one to end that thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::stop_source stop;
  std::thread watcher([&] {
    int signal = 0;
    sigwait(&stops, &signal);
    stop.request_stop();
  });
  options.stop = stop.get_token();
  auto outcome = core::simulator::Run(options);
  if (!stop.stop_requested()) ::kill(::getpid(), SIGTERM);
  watcher.join();
  if (!outcome) {
    std::cerr << "gateway_simulator: " << outcome.message() << std::endl;
    return 1;
  }
  std::cout << "published " << outcome->packets << " packets in " << outcome->seconds << " s" << std::endl;
  return 0;
}
