// upload_bench: large requests side by side into a running `core` (cloud
// mode, behind the shipped broker), with the peak resident memory of `core`
// and of the broker meanwhile, and the latency of a logged-in user's small
// request (users/show_self every 100 ms, under the client id --probe, which
// holds a session). Every client logs in to the broker with the account of
// BENCH_MQTT_USERNAME and BENCH_MQTT_PASSWORD_FILE (bench_support.h); a
// small request unanswered within 10 s counts as lost and as 10 s.
//
// Usage (one mode per run):
//   upload_bench --broker URL --core-pid PID --broker-pid PID --probe ID --photos F1,F2,...
//     client ids bench-photo-0.. (each with a session of its own user, and
//     connecting from 127.0.0.2 and up: a host each) send a photo of 5 MiB
//     (6.7 MiB as Base64) each to factory F1, F2, ... at the same moment.
//     One line:
//       photos to=factories senders=<n> stored=<n> busy=<n> unanswered=<n> small_p50_ms=<ms>
//         small_p99_ms=<ms> small_lost=<n>/<asked> core_peak_mb=<mb> broker_peak_mb=<mb>
//   ... --tool-photos MAC1,MAC2,...
//     the same to the top pictures of tools MAC1, MAC2, ... (to=tools).
//   ... --switching --senders N --seconds S
//     N senders with no session, each sending two requests of 7.47 MiB
//     under a fresh client id, then switching to the next, for S s; the
//     small requests go on 10 s past the flood. One line:
//       switching senders=<n> seconds=<s> sent_mb=<mb> small_p50_ms=<ms> small_p99_ms=<ms>
//         small_lost=<n>/<asked> core_peak_mb=<mb> broker_peak_mb=<mb>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/bench/bench_support.h"
#include "core/bench/replies.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::bench::Replies;
using core::mqtt_client::Client;

struct Args {
  std::string broker, probe, mode;
  int corePid = 0, brokerPid = 0;
  std::string photosTo;                // "factories" or "tools"
  std::vector<std::string> photoPaths;  // the update of each photo's picture
  int senders = 4, seconds = 25;
};

// The peak resident memory of `core` and of the broker from now on: their
// kernel's peak when it can be reset, else sampled every 20 ms.
class Peaks {
 public:
  explicit Peaks(const Args& a) : a_(a), reset_(core::bench::ResetPeakResident(a.corePid) &&
                                               core::bench::ResetPeakResident(a.brokerPid)) {
    sampler_ = std::thread([this] {
      while (!done_) {
        sample();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Peaks() { stop(); }
  std::pair<double, double> Megabytes() {
    stop();
    if (!reset_) return {core_, broker_};
    return {std::max(core_, core::bench::PeakResidentMegabytes(a_.corePid)),
            std::max(broker_, core::bench::PeakResidentMegabytes(a_.brokerPid))};
  }

 private:
  void sample() {
    core_ = std::max(core_, core::bench::ResidentMegabytes(a_.corePid));
    broker_ = std::max(broker_, core::bench::ResidentMegabytes(a_.brokerPid));
  }
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  const Args& a_;
  const bool reset_;
  std::atomic<bool> done_{false};
  double core_ = 0, broker_ = 0;  // the sampler's until it is joined
  std::thread sampler_;
};

// users/show_self every 100 ms under the probe's client id, on its own
// thread, until Stop; the latencies.
class Probe {
 public:
  explicit Probe(const Args& a) : client_(core::bench::ConnectForReplies(a.broker, a.probe, inbox_)) {
    if (!client_) throw std::runtime_error("probe cannot connect");
    thread_ = std::thread([this] {
      for (int i = 0; !done_; ++i) {
        const auto asked = Clock::now();
        client_->Publish(fmt::format("{}/small-{}/req/core/users/show_self", client_->ClientId(), i),
                         R"({"body":{}})", 0, false);
        auto r = inbox_.Await(fmt::format("{}/small-{}/res/core/users/show_self", client_->ClientId(), i), 10s);
        lost_ += r ? 0 : 1;
        millis_.push_back(r ? std::chrono::duration<double, std::milli>(r->second - asked).count() : 10'000.0);
        std::this_thread::sleep_until(asked + 100ms);
      }
    });
  }
  ~Probe() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  std::string Figures() const {
    return fmt::format("small_p50_ms={:.1f} small_p99_ms={:.1f} small_lost={}/{}",
                       core::bench::Percentile(millis_, 0.5), core::bench::Percentile(millis_, 0.99), lost_,
                       millis_.size());
  }

 private:
  Replies inbox_;  // outlives the client that fills it
  std::unique_ptr<Client> client_;
  std::atomic<bool> done_{false};
  std::vector<double> millis_;  // the probe thread's until it is joined
  int lost_ = 0;
  std::thread thread_;
};

// Random Base64 text of `bytes` bytes encoded.
std::string base64Of(std::size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(42);
  std::string text((bytes + 2) / 3 * 4, 'A');
  for (auto& c : text) c = kAlphabet[random() % 64];
  return text;
}

int photos(const Args& a) {
  const std::string photo = R"({"body":{"image":")" + base64Of(5 << 20) + R"("}})";
  std::vector<std::unique_ptr<Replies>> inboxes;
  std::vector<std::unique_ptr<Client>> senders;
  for (std::size_t i = 0; i < a.photoPaths.size(); ++i) {
    inboxes.push_back(std::make_unique<Replies>());
    // Each user on a host of its own, as the broker paces each address.
    auto c = core::bench::ConnectForReplies(a.broker, fmt::format("bench-photo-{}", i), *inboxes.back(), 4,
                                            fmt::format("127.0.0.{}", 2 + i));
    if (!c) return 1;
    senders.push_back(std::move(c));
  }
  Peaks peaks(a);
  Probe probe(a);
  std::this_thread::sleep_for(1s);  // the probe's figures before the photos too
  auto topic = [&](std::size_t i, const char* kind) {
    return fmt::format("bench-photo-{}/photo/{}/core/{}", i, kind, a.photoPaths[i]);
  };
  for (std::size_t i = 0; i < senders.size(); ++i) {
    senders[i]->PublishUnawaited(topic(i, "req"), photo, 0, false, [](const core::Status&) {});
  }
  int stored = 0, busy = 0, unanswered = 0;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    auto r = inboxes[i]->Await(topic(i, "res"), 120s);
    if (!r) ++unanswered;
    else if (r->first.find(R"("status":"ok")") != std::string::npos) ++stored;
    else if (r->first.find(R"("status":"busy")") != std::string::npos) ++busy;
  }
  std::this_thread::sleep_for(2s);
  probe.Stop();
  const auto [core, broker] = peaks.Megabytes();
  fmt::print("photos to={} senders={} stored={} busy={} unanswered={} {} core_peak_mb={:.0f} broker_peak_mb={:.0f}\n",
             a.photosTo, senders.size(), stored, busy, unanswered, probe.Figures(), core, broker);
  return 0;
}

int switching(const Args& a) {
  const std::string large = R"({"extra":")" + std::string(7'833'000, 'x') + R"(","body":{"token":"nobody"}})";
  Peaks peaks(a);
  Probe probe(a);
  std::atomic<bool> done{false};
  std::atomic<long> sentBytes{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < a.senders; ++s) {
    threads.emplace_back([&, s] {
      for (int n = 0; !done; ++n) {
        // Both handed to the socket before the client goes; what its
        // handlers touch outlives it.
        Replies ignored;
        std::mutex mu;
        std::condition_variable written;
        int pending = 2;
        auto c = core::bench::ConnectForReplies(a.broker, fmt::format("bench-switch-{}-{}-{}", getpid(), s, n),
                                                ignored, 4);
        if (!c) return;
        for (int r = 0; r < 2; ++r) {
          auto st = c->PublishUnawaited(fmt::format("{}/{}/req/core/auth/relogin", c->ClientId(), r), large, 0, false,
                                        [&](const core::Status&) {
                                          std::lock_guard lock(mu);
                                          --pending;
                                          written.notify_all();
                                        });
          if (!st) {
            std::lock_guard lock(mu);
            --pending;
          } else {
            sentBytes += static_cast<long>(large.size());
          }
        }
        std::unique_lock lock(mu);
        written.wait_for(lock, 30s, [&] { return pending == 0; });
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
  done = true;
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(10s);
  probe.Stop();
  const auto [core, broker] = peaks.Megabytes();
  fmt::print("switching senders={} seconds={} sent_mb={:.0f} {} core_peak_mb={:.0f} broker_peak_mb={:.0f}\n",
             a.senders, a.seconds, sentBytes.load() / 1e6, probe.Figures(), core, broker);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool parsed = core::bench::ArgumentsParsed("upload_bench", [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : throw std::invalid_argument(flag); };
      if (flag == "--broker") a.broker = next();
      else if (flag == "--core-pid") a.corePid = std::stoi(next());
      else if (flag == "--broker-pid") a.brokerPid = std::stoi(next());
      else if (flag == "--probe") a.probe = next();
      else if (flag == "--photos" || flag == "--tool-photos") {
        a.mode = "photos";
        const bool tools = flag == "--tool-photos";
        a.photosTo = tools ? "tools" : "factories";
        std::istringstream ids(next());
        for (std::string id; std::getline(ids, id, ',');) {
          a.photoPaths.push_back(tools ? "tools/" + id + "/images/top/update"
                                       : "factories/" + std::to_string(std::stoi(id)) + "/image/update");
        }
      } else if (flag == "--switching") a.mode = "switching";
      else if (flag == "--senders") a.senders = std::stoi(next());
      else if (flag == "--seconds") a.seconds = std::stoi(next());
      else return false;
    }
    return !a.broker.empty() && a.corePid > 0 && a.brokerPid > 0 && !a.probe.empty() && !a.mode.empty() &&
           (a.mode != "photos" || !a.photoPaths.empty());
  });
  if (!parsed) return 2;
  return a.mode == "photos" ? photos(a) : switching(a);
}
