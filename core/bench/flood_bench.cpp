// flood_bench: a running `core` under two floods an attacker can send.
//
// Usage:
//   flood_bench --hash PASSWORD
//     prints a bcrypt hash of PASSWORD, for the bench's user row.
//   flood_bench --broker URL --core-pid PID --logins EMAIL PASSWORD [--clients N] [--each M] [--real K]
//     N fresh client ids (default 1,000) each send M bogus logins (default 10,
//     unknown e-mails) at once, while K real logins (default 20) of EMAIL, one
//     after the other and each from a fresh client id, are timed. One line:
//       login_flood clients=<n> each=<m> p50_ms=<ms> p99_ms=<ms> ok=<n> busy=<n> core_cpu_ms=<ms>
//     (a real login unanswered within 10 s counts in neither percentile)
//   flood_bench --broker URL --core-pid PID --bytes N
//     one client sends N requests of 1 MB at once; core's resident memory is
//     sampled until every reply came (or 60 s passed). One line:
//       bytes_flood requests=<n> busy=<n> answered=<n> rss_before_mb=<mb> rss_max_mb=<mb>
// Bounded: every wait ends after 60 s at most.

#include <crypt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <openssl/rand.h>

#include "core/bench/bench_support.h"
#include "core/bench/replies.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::mqtt_client::Client;

struct Args {
  std::string broker;
  int corePid = 0;
  std::string email, password;
  int clients = 1000, each = 10, real = 20;
  int bytes = 0;
};

using core::bench::Replies;

std::unique_ptr<Client> connect(const std::string& broker, const std::string& id, Replies& replies) {
  return core::bench::ConnectForReplies(broker, id, replies);
}

int hash(const std::string& password) {
  unsigned char random[16];
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (RAND_bytes(random, sizeof random) != 1 ||
      !crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(random), sizeof random, setting, sizeof setting))
    return 1;
  const char* out = crypt_r(password.c_str(), setting, &data);
  if (!out || out[0] == '*') return 1;
  std::cout << out << "\n";
  return 0;
}

int loginFlood(const Args& a) {
  // Outlives the clients: a late reply may arrive while they are torn down.
  Replies floodReplies;
  std::vector<std::unique_ptr<Client>> flooders;
  for (int i = 0; i < a.clients; ++i) {
    auto c = connect(a.broker, fmt::format("bench-flood-{}-{}", getpid(), i), floodReplies);
    if (!c) return 1;
    flooders.push_back(std::move(c));
  }
  const double cpuBefore = core::bench::CpuMillis(a.corePid);
  std::thread flood([&] {
    for (int round = 0; round < a.each; ++round) {
      for (int i = 0; i < a.clients; ++i) {
        auto& f = *flooders[static_cast<std::size_t>(i)];
        f.Publish(fmt::format("{}/{}/req/core/auth/login", f.ClientId(), round),
                  fmt::format(R"({{"body":{{"email":"nobody{}-{}@example.com","password":"guess"}}}})", i, round), 0,
                  false);
      }
    }
  });
  std::vector<double> millis;
  std::size_t ok = 0, busy = 0;
  for (int i = 0; i < a.real; ++i) {
    Replies mine;
    const std::string id = fmt::format("bench-real-{}-{}", getpid(), i);
    auto ui = connect(a.broker, id, mine);
    if (!ui) return 1;
    const auto started = Clock::now();
    ui->Publish(id + "/1/req/core/auth/login",
                fmt::format(R"({{"body":{{"email":"{}","password":"{}"}}}})", a.email, a.password), 0, false);
    if (!mine.WaitFor(1, 10s)) continue;
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    ok += mine.Ok();
    busy += mine.Busy();
  }
  flood.join();
  fmt::print("login_flood clients={} each={} p50_ms={:.1f} p99_ms={:.1f} ok={} busy={} core_cpu_ms={:.0f}\n",
             a.clients, a.each, core::bench::Percentile(millis, 0.5), core::bench::Percentile(millis, 0.99), ok,
             busy, core::bench::CpuMillis(a.corePid) - cpuBefore);
  return 0;
}

int bytesFlood(const Args& a) {
  Replies replies;
  const std::string id = fmt::format("bench-bytes-{}", getpid());
  auto c = connect(a.broker, id, replies);
  if (!c) return 1;
  const double before = core::bench::ResidentMegabytes(a.corePid);
  std::atomic<double> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), core::bench::ResidentMegabytes(a.corePid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string payload = R"({"extra":")" + std::string(1'000'000, 'x') + R"(","body":{"token":"nobody"}})";
  for (int i = 0; i < a.bytes; ++i) c->Publish(fmt::format("{}/{}/req/core/auth/relogin", id, i), payload, 0, false);
  replies.WaitFor(static_cast<std::size_t>(a.bytes), 60s);
  done = true;
  sampler.join();
  fmt::print("bytes_flood requests={} busy={} answered={} rss_before_mb={:.0f} rss_max_mb={:.0f}\n", a.bytes,
             replies.Busy(), replies.Count(), before, peak.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string mode;
  bool parsed = core::bench::ArgumentsParsed("flood_bench", [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : throw std::invalid_argument(flag); };
      if (flag == "--hash") {
        mode = "hash";
        a.password = next();
      } else if (flag == "--logins") {
        mode = "logins";
        a.email = next();
        a.password = next();
      } else if (flag == "--bytes") {
        mode = "bytes";
        a.bytes = std::stoi(next());
      } else if (flag == "--broker") {
        a.broker = next();
      } else if (flag == "--core-pid") {
        a.corePid = std::stoi(next());
      } else if (flag == "--clients") {
        a.clients = std::stoi(next());
      } else if (flag == "--each") {
        a.each = std::stoi(next());
      } else if (flag == "--real") {
        a.real = std::stoi(next());
      } else {
        return false;
      }
    }
    return mode == "hash" || (!a.broker.empty() && a.corePid > 0 && !mode.empty());
  });
  if (!parsed) return 2;
  if (mode == "hash") return hash(a.password);
  return mode == "logins" ? loginFlood(a) : bytesFlood(a);
}
