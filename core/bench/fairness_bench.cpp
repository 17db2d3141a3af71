// fairness_bench: a running `core` (cloud mode, behind the shipped broker)
// under clients that could starve the others, with the figure each starving
// would spoil. Every client logs in to the broker with the account of
// BENCH_MQTT_USERNAME and BENCH_MQTT_PASSWORD_FILE (bench_support.h).
//
// Usage (one mode per run; every wait ends after 60 s at most; --prefix
// names the gateway simulator's prefix, "bench" unless given):
//   fairness_bench --broker URL --core-pid PID --gateway-waits TOOLS --clients N
//     client ids bench-wait-0..N-1 (each with a session) ask each for the
//     information of another sensor of the gateway simulator's first
//     gateway (TOOLS tools, N / TOOLS sensors each, rounded up), which
//     relays them and is silent, so never gives it; meanwhile bench-probe
//     (with a session) asks users/show_self one after the other, every
//     10 ms, over the whole wait: until every wait has been answered (at its
//     time-out) and a second beyond. Then a minute without load. One line:
//       gateway_waits clients=<n> waits_answered=<n> show_self_p99_ms=<ms> show_self_p99_at_timeout_ms=<ms>
//         samples=<n> at_timeout=<n> answered=<n> core_threads_start=<n> core_threads_peak=<n>
//         core_threads_after_minute=<n>
//     (at the time-out: the probes sent from half a second before the
//     first wait's answer to half a second after the last one's)
//   ... --press-waits GATEWAY COUPLER --requests N
//     client id "vellit" (with the vellit account) asks press mode for each
//     of the N first tools of the gateway simulator's first gateway, at
//     GATEWAY, which relays them and is silent; then checks COUPLER 10
//     times. One line:
//       press_waits requests=<n> coupler_check_p99_ms=<ms> answered=<n> core_threads=<n> press_answered_meanwhile=<n>
//   ... --guesser EMAIL PASSWORD --seconds S
//     one wrong password a second for EMAIL, a fresh client id every 5
//     guesses; every 15 s the owner logs in, by turns under the client id
//     that logged in first (known) and under a fresh one. One line:
//       guesser seconds=<s> known_max_ms=<ms> known_ok=<n>/<n> fresh_max_ms=<ms> fresh_ok=<n>/<n>
//         guesser_checks=<n> guesser_busy=<n> max_checks_per_turn=<n>
//     (a turn: 4 s, the account's widest spacing; the checks counted per
//     turn leave out the 8 after each of the owner's logins, which end the
//     back-off)
//   ... --large-flood --flooders N --seconds S
//     N clients send requests of 1 MB as fast as they can for S s while
//     another client asks a small request every 100 ms; core's resident
//     memory is sampled meanwhile. One line:
//       large_flood flooders=<n> sent=<n> busy=<n> dropped=<n> small_p50_ms=<ms> small_p99_ms=<ms>
//         small_lost=<n>/<asked> rss_max_mb=<mb>
//     (a small request unanswered within 10 s counts as lost and as 10 s)
//   ... --locked-table FACTORY --seconds S
//     while another session holds the table "factories" locked (the caller
//     takes the lock before the start and holds it past S s), client ids
//     bench-lock-0..3 (each with a session) ask factories/FACTORY/show 3
//     times each and bench-probe asks users/show_self every 10 ms for S s.
//     Then it waits up to 60 s for the reads' answers. One line:
//       locked_table reads=<n> show_self_p50_ms=<ms> show_self_p99_ms=<ms> samples=<n> answered=<n>
//         reads_answered=<n> reads_busy=<n>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/bench/bench_support.h"
#include "core/bench/replies.h"
#include "core/tests/support/simulator/simulator.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::mqtt_client::Client;

struct Args {
  std::string broker;
  int corePid = 0;
  std::string mode, first, second;
  std::string prefix = "bench";  // the gateway simulator's
  int clients = 300, requests = 100, seconds = 90, flooders = 4;
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using Inbox = core::bench::Replies;

// A connected client under `id` whose replies go to `inbox`; null when it
// cannot connect. `unawaited`: publications it may have waiting unawaited.
std::unique_ptr<Client> connect(const Args& a, const std::string& id, Inbox& inbox, std::size_t unawaited = 64) {
  return core::bench::ConnectForReplies(a.broker, id, inbox, unawaited);
}

int threadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Asks `path` under `c` as its request number `i`; the latency, 10 s when
// unanswered within 10 s.
double askOnce(Client& c, Inbox& inbox, const std::string& path, const std::string& body, int i) {
  const std::string topic = fmt::format("{}/probe-{}/req/core/{}", c.ClientId(), i, path);
  const auto started = Clock::now();
  c.Publish(topic, body, 0, false);
  auto reply = inbox.Await(fmt::format("{}/probe-{}/res/core/{}", c.ClientId(), i, path), 10s);
  return reply ? std::chrono::duration<double, std::milli>(reply->second - started).count() : 10'000.0;
}

// Asks `path` n times one after the other under `c`; the latencies.
std::vector<double> askInTurn(Client& c, Inbox& inbox, const std::string& path, const std::string& body, int n) {
  std::vector<double> millis;
  for (int i = 0; i < n; ++i) millis.push_back(askOnce(c, inbox, path, body, i));
  return millis;
}

std::size_t answered(const std::vector<double>& millis) {
  return static_cast<std::size_t>(std::ranges::count_if(millis, [](double ms) { return ms < 10'000.0; }));
}

int gatewayWaits(const Args& a) {
  const int threadsAtStart = threadsOf(a.corePid);
  Inbox waitsAnswered;  // outlives the clients that fill it
  Inbox mine;
  auto probe = connect(a, "bench-probe", mine);
  if (!probe) return 1;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < a.clients; ++i) {
    auto c = connect(a, fmt::format("bench-wait-{}", i), waitsAnswered);
    if (!c) return 1;
    // A sensor each, so that no sensor's busy marker answers for the gateway.
    const int tools = std::stoi(a.first);
    const auto sensor = core::simulator::SensorMac(a.prefix, 0, i % tools, i / tools);
    c->Publish(fmt::format("{}/1/req/core/sensors/{}/info/show", c->ClientId(), sensor), R"({"body":{}})", 0, false);
    waiting.push_back(std::move(c));
  }
  const auto posted = Clock::now();
  // The whole wait, its time-out included, and a second beyond.
  struct Sample {
    Clock::time_point sent;
    double millis;
  };
  std::vector<Sample> samples;
  int threadsPeak = threadsOf(a.corePid);
  std::optional<Clock::time_point> allAnswered;
  while (Clock::now() - posted < 60s && !(allAnswered && Clock::now() - *allAnswered > 1s)) {
    const auto sent = Clock::now();
    samples.push_back({sent, askOnce(*probe, mine, "users/show_self", R"({"body":{}})", static_cast<int>(samples.size()))});
    if (samples.size() % 20 == 0) threadsPeak = std::max(threadsPeak, threadsOf(a.corePid));
    if (!allAnswered && waitsAnswered.Count() >= static_cast<std::size_t>(a.clients)) allAnswered = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  const auto times = waitsAnswered.Times();
  std::vector<double> whole, atTimeout;
  for (const Sample& s : samples) whole.push_back(s.millis);
  if (!times.empty()) {
    const auto [first, last] = std::ranges::minmax(times);
    for (const Sample& s : samples) {
      if (s.sent >= first - 500ms && s.sent <= last + 500ms) atTimeout.push_back(s.millis);
    }
  }
  const std::size_t waitsDone = waitsAnswered.Count();
  waiting.clear();
  probe.reset();
  std::this_thread::sleep_for(60s);
  fmt::print(
      "gateway_waits clients={} waits_answered={} show_self_p99_ms={:.1f} show_self_p99_at_timeout_ms={:.1f} "
      "samples={} at_timeout={} answered={} core_threads_start={} core_threads_peak={} core_threads_after_minute={}\n",
      a.clients, waitsDone, core::bench::Percentile(whole, 0.99),
      atTimeout.empty() ? 0.0 : core::bench::Percentile(atTimeout, 0.99), whole.size(), atTimeout.size(),
      answered(whole), threadsAtStart, threadsPeak, threadsOf(a.corePid));
  return 0;
}

int pressWaits(const Args& a) {
  Inbox inbox;
  auto vellit = connect(a, "vellit", inbox);
  if (!vellit) return 1;
  // The tools of the gateway simulator's first gateway, one request each.
  for (int i = 0; i < a.requests; ++i) {
    const auto tool = core::simulator::ToolMac(a.prefix, 0, i);
    vellit->Publish(fmt::format("vellit/press-{}/req/core/tools/{}/set_press_mode", i, tool),
                    fmt::format(R"({{"body":{{"activate":true,"gateway":"{}"}}}})", a.first), 0, false);
  }
  std::this_thread::sleep_for(1s);
  const int threads = threadsOf(a.corePid);
  auto millis = askInTurn(*vellit, inbox, fmt::format("fieldbus_couplers/{}/verify", a.second), R"({"body":{}})", 10);
  fmt::print("press_waits requests={} coupler_check_p99_ms={:.1f} answered={} core_threads={} press_answered_meanwhile={}\n",
             a.requests, core::bench::Percentile(millis, 0.99), answered(millis), std::max(threads, threadsOf(a.corePid)),
             inbox.Count() - answered(millis));
  return 0;
}

std::string loginBody(const std::string& email, const std::string& password) {
  return fmt::format(R"({{"body":{{"email":"{}","password":"{}"}}}})", email, password);
}

int guesser(const Args& a) {
  std::atomic<bool> done{false};
  // The guesser's clients and their replies, kept until the end, when
  // every reply is looked up (answers come later than a second while the
  // account backs off).
  std::vector<std::unique_ptr<Inbox>> inboxes;
  std::vector<std::unique_ptr<Client>> guessers;
  std::vector<std::pair<Inbox*, std::string>> guesses;
  std::mutex mu;
  std::vector<Clock::time_point> ownerLogins;  // under mu
  std::thread guessing([&] {
    for (int n = 0; !done; ++n) {
      if (n % 5 == 0) {
        inboxes.push_back(std::make_unique<Inbox>());
        auto c = connect(a, fmt::format("bench-guess-{}-{}", getpid(), n / 5), *inboxes.back());
        if (!c) return;
        guessers.push_back(std::move(c));
      }
      Client& c = *guessers.back();
      c.Publish(fmt::format("{}/{}/req/core/auth/login", c.ClientId(), n), loginBody(a.first, "wrong-" + std::to_string(n)),
                0, false);
      guesses.emplace_back(inboxes.back().get(), fmt::format("{}/{}/res/core/auth/login", c.ClientId(), n));
      std::this_thread::sleep_for(1s);
    }
  });
  Inbox ownerInbox;
  auto known = connect(a, fmt::format("bench-owner-{}", getpid()), ownerInbox);
  if (!known) return 1;
  struct Kind {
    std::vector<double> millis;
    int ok = 0, tries = 0;
  } knownKind, freshKind;
  auto ownerLogin = [&](Client& c, Inbox& inbox, Kind& kind, int n) {
    const auto started = Clock::now();
    c.Publish(fmt::format("{}/{}/req/core/auth/login", c.ClientId(), n), loginBody(a.first, a.second), 0, false);
    auto r = inbox.Await(fmt::format("{}/{}/res/core/auth/login", c.ClientId(), n), 30s);
    ++kind.tries;
    kind.millis.push_back(r ? millisSince(started) : 30'000.0);
    if (r && r->first.find(R"("status":"ok")") != std::string::npos) {
      ++kind.ok;
      std::lock_guard lock(mu);
      ownerLogins.push_back(r->second);
    }
  };
  // The known client id logs in before the guessing starts.
  ownerLogin(*known, ownerInbox, knownKind, 0);
  knownKind = {};
  const auto start = Clock::now();
  for (int n = 1; Clock::now() - start < std::chrono::seconds(a.seconds); ++n) {
    std::this_thread::sleep_for(15s);
    if (n % 2 == 1) {
      Inbox freshInbox;
      auto fresh = connect(a, fmt::format("bench-fresh-{}-{}", getpid(), n), freshInbox);
      if (!fresh) return 1;
      ownerLogin(*fresh, freshInbox, freshKind, n);
    } else {
      ownerLogin(*known, ownerInbox, knownKind, n);
    }
  }
  done = true;
  guessing.join();
  std::vector<Clock::time_point> checks;
  int guesserBusy = 0;
  const auto lookedUp = Clock::now();
  for (auto& [inbox, topic] : guesses) {
    auto r = inbox->Await(topic, std::max<Clock::duration>(0s, lookedUp + 20s - Clock::now()));
    if (!r) continue;
    if (r->first.find(R"("status":"busy")") != std::string::npos) {
      ++guesserBusy;
    } else {
      checks.push_back(r->second);
    }
  }
  // Checks per 4 s turn, leaving out the account's free checks and ramp
  // after each of the owner's logins (8 checks).
  std::lock_guard lock(mu);
  std::sort(checks.begin(), checks.end());
  std::vector<Clock::time_point> counted;
  std::size_t sinceReset = 0;
  std::size_t login = 0;
  std::sort(ownerLogins.begin(), ownerLogins.end());
  for (auto at : checks) {
    while (login < ownerLogins.size() && ownerLogins[login] <= at) ++login, sinceReset = 0;
    if (++sinceReset > 8) counted.push_back(at);
  }
  std::size_t perTurn = 0;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    std::size_t n = 0;
    for (std::size_t j = i; j < counted.size() && counted[j] - counted[i] < 4s; ++j) ++n;
    perTurn = std::max(perTurn, n);
  }
  auto maxOf = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  fmt::print(
      "guesser seconds={} known_max_ms={:.0f} known_ok={}/{} fresh_max_ms={:.0f} fresh_ok={}/{} guesser_checks={} "
      "guesser_busy={} max_checks_per_turn={}\n",
      a.seconds, maxOf(knownKind.millis), knownKind.ok, knownKind.tries, maxOf(freshKind.millis), freshKind.ok,
      freshKind.tries, checks.size(), guesserBusy, perTurn);
  return 0;
}

int largeFlood(const Args& a) {
  std::vector<std::unique_ptr<Inbox>> inboxes;
  std::vector<std::unique_ptr<Client>> flooders;
  for (int i = 0; i < a.flooders; ++i) {
    inboxes.push_back(std::make_unique<Inbox>());
    auto c = connect(a, fmt::format("bench-large-{}-{}", getpid(), i), *inboxes.back(), 4);
    if (!c) return 1;
    flooders.push_back(std::move(c));
  }
  Inbox smallInbox;
  auto small = connect(a, fmt::format("bench-small-{}", getpid()), smallInbox);
  if (!small) return 1;
  std::atomic<bool> done{false};
  std::atomic<double> peak{core::bench::ResidentMegabytes(a.corePid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), core::bench::ResidentMegabytes(a.corePid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string payload = R"({"extra":")" + std::string(1'000'000, 'x') + R"(","body":{"token":"nobody"}})";
  std::atomic<long> sent{0};
  std::vector<std::thread> flooding;
  for (auto& f : flooders) {
    flooding.emplace_back([&, c = f.get()] {
      for (long n = 0; !done; ++n) {
        // Not awaited: as fast as the connection takes them.
        if (c->PublishUnawaited(fmt::format("{}/{}/req/core/auth/relogin", c->ClientId(), n), payload, 0, false,
                                [](const core::Status&) {}))
          ++sent;
      }
    });
  }
  std::vector<double> millis;
  int lost = 0;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < std::chrono::seconds(a.seconds); ++i) {
    const auto asked = Clock::now();
    small->Publish(fmt::format("{}/{}/req/core/auth/relogin", small->ClientId(), i), R"({"body":{"token":"nobody"}})",
                   0, false);
    auto r = smallInbox.Await(fmt::format("{}/{}/res/core/auth/relogin", small->ClientId(), i), 10s);
    if (!r) ++lost;
    millis.push_back(r ? std::chrono::duration<double, std::milli>(r->second - asked).count() : 10'000.0);
    std::this_thread::sleep_until(asked + 100ms);
  }
  done = true;
  for (auto& t : flooding) t.join();
  // Late answers to the flood still count as answers, not as dropped.
  std::this_thread::sleep_for(5s);
  std::size_t answered = 0, busy = 0;
  for (auto& in : inboxes) answered += in->Count(), busy += in->Busy();
  sampler.join();
  fmt::print(
      "large_flood flooders={} sent={} busy={} dropped={} small_p50_ms={:.1f} small_p99_ms={:.1f} small_lost={}/{} "
      "rss_max_mb={:.0f}\n",
      a.flooders, sent.load(), busy, sent.load() - static_cast<long>(answered), core::bench::Percentile(millis, 0.5),
      core::bench::Percentile(millis, 0.99), lost, millis.size(), peak.load());
  return 0;
}

int lockedTable(const Args& a) {
  constexpr int kClients = 4, kReadsEach = 3;
  Inbox reads;  // outlives the clients that fill it
  Inbox mine;
  auto probe = connect(a, "bench-probe", mine);
  if (!probe) return 1;
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kClients; ++i) {
    auto c = connect(a, fmt::format("bench-lock-{}", i), reads);
    if (!c) return 1;
    readers.push_back(std::move(c));
  }
  for (int n = 0; n < kReadsEach; ++n) {
    for (auto& c : readers)
      c->Publish(fmt::format("{}/read-{}/req/core/factories/{}/show", c->ClientId(), n, a.first), R"({"body":{}})", 0,
                 false);
  }
  std::vector<double> millis;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(a.seconds)) {
    millis.push_back(askOnce(*probe, mine, "users/show_self", R"({"body":{}})", static_cast<int>(millis.size())));
    std::this_thread::sleep_for(10ms);
  }
  reads.WaitFor(kClients * kReadsEach, 60s);
  fmt::print(
      "locked_table reads={} show_self_p50_ms={:.1f} show_self_p99_ms={:.1f} samples={} answered={} reads_answered={} "
      "reads_busy={}\n",
      kClients * kReadsEach, core::bench::Percentile(millis, 0.5), core::bench::Percentile(millis, 0.99),
      millis.size(), answered(millis), reads.Count(), reads.Busy());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool parsed = core::bench::ArgumentsParsed("fairness_bench", [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : throw std::invalid_argument(flag); };
      if (flag == "--broker") a.broker = next();
      else if (flag == "--core-pid") a.corePid = std::stoi(next());
      else if (flag == "--gateway-waits") a.mode = "gateway", a.first = next();
      else if (flag == "--press-waits") a.mode = "press", a.first = next(), a.second = next();
      else if (flag == "--guesser") a.mode = "guesser", a.first = next(), a.second = next();
      else if (flag == "--large-flood") a.mode = "flood";
      else if (flag == "--locked-table") a.mode = "locked", a.first = next();
      else if (flag == "--clients") a.clients = std::stoi(next());
      else if (flag == "--requests") a.requests = std::stoi(next());
      else if (flag == "--seconds") a.seconds = std::stoi(next());
      else if (flag == "--flooders") a.flooders = std::stoi(next());
      else if (flag == "--prefix") a.prefix = next();
      else return false;
    }
    return !a.broker.empty() && a.corePid > 0 && !a.mode.empty();
  });
  if (!parsed) return 2;
  if (a.mode == "gateway") return gatewayWaits(a);
  if (a.mode == "press") return pressWaits(a);
  if (a.mode == "guesser") return guesser(a);
  if (a.mode == "locked") return lockedTable(a);
  return largeFlood(a);
}
