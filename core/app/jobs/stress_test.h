#pragma once
// The stress test of cloud mode (every 12 s while cloud.stress_test is
// "true"): each pass sends a configuration read to every live sensor and
// radio tool through a relay gateway that is not busy, many at once, and
// publishes for each read how long it took and how it ended on
// ts/stresstest/<device>/<status> and ts/stresstest2/<status> (not
// retained). The device's busy marker is held while its read runs, unless
// another operation holds it already; then the read goes ahead and that
// marker is left alone.
//
// Threads: Perform runs in its background job's thread and hands each read
// to the job's own bounded pool, so reads of one pass, and of consecutive
// passes, overlap. Interrupt (any thread) ends the waits of a pass and
// starts no further reads. The destructor lets running reads end (each is
// bounded by its time-out) and joins the pool; not from a pool thread.
// Lock: mu_, a leaf.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/jobs/background_job.h"
#include "core/lib/mqtt_api/request.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::jobs {

class StressTestJob : public Performable {
 public:
  struct Options {
    int requestTimeoutSeconds = 15;
    int gatewayAttempts = 100;
    std::chrono::milliseconds attemptPause{1000};  // between two looks for a gateway
    std::chrono::milliseconds devicePause{10};     // between two reads started
    std::size_t maxReadsInFlight = 512;            // more wait in the pool's queue
  };

  StressTestJob() : StressTestJob(Options{}) {}
  explicit StressTestJob(Options options);
  ~StressTestJob() override;
  StressTestJob(const StressTestJob&) = delete;
  StressTestJob& operator=(const StressTestJob&) = delete;

  void Perform() override;
  void Interrupt() override;
  std::string Name() const override { return "StressTestJob"; }

  // A relay gateway of the device without busy markers, looked for up to
  // gatewayAttempts times; "" when none was found (logged at WARNING).
  std::string selectGateway(const std::string& device);
  // One timed read with its publications.
  void benchmarkRequest(const std::string& device, const std::string& gateway, bool isSensor);

 private:
  // Sleeps unless interrupted; false when interrupted.
  bool pause(std::chrono::milliseconds d);
  // Starts the device's read on the pool; false when interrupted.
  bool startRead(const std::string& device, bool isSensor);

  Options options_;
  std::mutex mu_;
  std::condition_variable interrupted_;
  bool interrupt_ = false;  // guarded by mu_
  mqtt_client::TaskPool reads_;  // last: stopped first
};

// The result record of one read, without `elapsed`: the device, the
// gateway, the reply's status ("_error" without a reply, "_invalid" for one
// that is no plain word and so cannot be a topic level) and `successful` 1
// for a reply "ok" in time, else 0.
nlohmann::json performRequest(const std::string& device, const std::string& gateway,
                              const std::function<mqtt_api::Answer()>& request);

}  // namespace core::jobs
