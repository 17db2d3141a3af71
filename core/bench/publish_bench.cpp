// publish_bench: what one QoS 1 publication costs this process through our
// MQTT client, without any other work.
//
// Usage: publish_bench --broker URL [--rate N] [--seconds S] [--topics T]
// Publishes N unawaited QoS 1 messages per second (in 1 ms slices) over T
// topics for S seconds and prints:
//   publish rate=<messages/s> cpu_us_per_message=<us> acknowledged=<n>
// then the same for the plain batched writer of plain_publisher.h (the
// floor: one write per slice, the same window, no client around it):
//   plain rate=<messages/s> cpu_us_per_message=<us> acknowledged=<n>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "core/bench/bench_support.h"
#include "core/bench/plain_publisher.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;

// Our client's window of outstanding publications, given to the floor too.
constexpr std::size_t kWindow = 64;

struct Args {
  std::string broker;
  int rate = 10000, seconds = 5, topics = 10000, qos = 1;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!core::bench::ArgumentsParsed("publish_bench", [&] {
        for (int i = 1; i + 1 < argc; i += 2) {
          const std::string flag = argv[i], v = argv[i + 1];
          if (flag == "--broker") a.broker = v;
          else if (flag == "--rate") a.rate = std::stoi(v);
          else if (flag == "--seconds") a.seconds = std::stoi(v);
          else if (flag == "--topics") a.topics = std::stoi(v);
          else if (flag == "--qos") a.qos = std::stoi(v);
          else return false;
        }
        return !a.broker.empty() && a.rate > 0 && a.seconds > 0 && a.topics > 0;
      })) {
    return 2;
  }
  core::mqtt_client::ClientOptions options;
  options.address = a.broker;
  options.clientId = "publish-bench";
  auto client = core::mqtt_client::Client::Connect(options, nullptr, nullptr);
  if (!client) {
    std::cerr << "publish_bench: " << client.message() << "\n";
    return 1;
  }
  std::atomic<long> acknowledged{0};
  const std::string payload(120, 'x');
  const double cpuBefore = core::bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  for (auto slice = start; slice < start + std::chrono::seconds(a.seconds); slice += 1ms) {
    const long due = static_cast<long>(a.rate) * std::chrono::duration_cast<std::chrono::microseconds>(slice - start + 1ms).count() / 1000000;
    for (; sent < due; ++sent) {
      (void)(*client)->PublishUnawaited(fmt::format("bench/{}", sent % a.topics), payload, a.qos, false,
                                         [&](const core::Status&) { ++acknowledged; });
    }
    std::this_thread::sleep_until(slice + 1ms);
  }
  for (int i = 0; i < 100 && acknowledged < sent; ++i) std::this_thread::sleep_for(20ms);
  const double cpu = core::bench::CpuSeconds() - cpuBefore;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("publish rate={:.0f} cpu_us_per_message={:.1f} acknowledged={}\n", sent / elapsed, cpu * 1e6 / sent,
             acknowledged.load());
  client->reset();  // its threads idle no longer while the floor is measured
  const double plainBefore = core::bench::CpuSeconds();
  auto plain = core::bench::PublishPlainly(a.broker, a.rate, a.seconds, a.topics, payload, kWindow);
  if (!plain) {
    std::cerr << "publish_bench: plain writer: " << plain.message() << "\n";
    return 1;
  }
  fmt::print("plain rate={:.0f} cpu_us_per_message={:.1f} acknowledged={}\n", plain->sent / plain->seconds,
             (core::bench::CpuSeconds() - plainBefore) * 1e6 / static_cast<double>(plain->sent), plain->acknowledged);
  return 0;
}
