/*
 * Times configuration reads of sensors and radio tools through gateways that are not busy, and
 * publishes how each ended. Perform walks the devices in its own thread: startRead picks a
 * gateway, posts benchmarkRequest to the pool and pauses. The pool thread sets the busy marker,
 * sends the read and publishes one record on two topics. Interrupt sets a flag under mu_ that ends
 * every wait in pause(), and a false from there travels up through startRead to end the pass.
 */
#include "core/app/jobs/stress_test.h"

#include <cctype>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/publish.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/relays.h"
#include "core/app/models/activity.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

constexpr std::size_t kMaxQueuedReads = 100000;
constexpr std::size_t kMaxStatusBytes = 64;

// Tools that carry a radio module of their own.
bool isRadioTool(const models::Tool& tool) {
  return tool.serialNumber != 0 && !tool.isVirtual && !tool.macAddress.starts_with("11:11:11");
}

// Letters, digits, "_", "-" and ".": safe as one topic level.
bool isPlainWord(const std::string& text) {
  if (text.empty() || text.size() > kMaxStatusBytes) return false;
  // Taken as unsigned char, because std::isalnum is undefined for the negative values a plain char
  // can have.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Releases the device's busy marker when this read set it.
class Marker {
 public:
  Marker(std::string gateway, std::string device, bool isSensor)
      : gateway_(std::move(gateway)), device_(std::move(device)), isSensor_(isSensor) {
    const auto reading = models::MakeActivity("reading", 0, "");
    // Gives false when another operation holds the device's marker; held_ then keeps the
    // destructor from removing a marker this read does not own.
    held_ = isSensor_ ? broadcasts::SetSensorActivity(gateway_, device_, reading)
                      : broadcasts::SetToolActivity(gateway_, device_, reading);
  }
  ~Marker() {
    if (!held_) return;
    if (isSensor_) broadcasts::RemoveSensorActivity(gateway_, device_);
    else broadcasts::RemoveToolActivity(gateway_, device_);
  }
  // A copy would release the same marker a second time.
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

 private:
  std::string gateway_, device_;
  bool isSensor_;
  bool held_ = false;
};

}  // namespace

nlohmann::json performRequest(const std::string& device, const std::string& gateway,
                              const std::function<mqtt_api::Answer()>& request) {
  const mqtt_api::Answer answer = request();
  std::string status = answer.message.Status;
  // The status becomes a topic level: "err_kyv_busy" passes unchanged, while "a/b/#" would add
  // levels and a wildcard and becomes "_invalid".
  if (status.empty()) status = "_error";
  else if (!isPlainWord(status)) status = "_invalid";
  return {{"device", device}, {"gateway", gateway}, {"status", status}, {"successful", answer.error.ok() ? 1 : 0}};
}

StressTestJob::StressTestJob(Options options)
    : options_(options), reads_(options.maxReadsInFlight, kMaxQueuedReads) {}

StressTestJob::~StressTestJob() {
  // Ends any wait first, then stops the pool while options_, which running reads use, still
  // exists.
  Interrupt();
  reads_.Stop();
}

void StressTestJob::Interrupt() {
  std::lock_guard lock(mu_);
  // Set under the lock, so a thread between testing the flag and going to sleep cannot miss the
  // notification.
  interrupt_ = true;
  interrupted_.notify_all();
}

bool StressTestJob::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the flag as it stands at the end, so a full pause gives true and an
  // interrupted one false. With a zero duration it only tests the flag.
  return !interrupted_.wait_for(lock, d, [this] { return interrupt_; });
}

void StressTestJob::Perform() {
  for (const auto& sensor : data_store::AllSensors())
    if (!startRead(sensor.macAddress, true)) return;
  for (const auto& tool : data_store::AllTools())
    if (isRadioTool(tool) && !startRead(tool.macAddress, false)) return;
}

bool StressTestJob::startRead(const std::string& device, bool isSensor) {
  const std::string gateway = selectGateway(device);
  // No gateway means that the attempts ran out or that the pass was interrupted. The zero pause
  // tells the two apart, so a device without a gateway is skipped and the pass goes on.
  if (gateway.empty()) return pause(std::chrono::milliseconds::zero());  // false only when interrupted
  // The names are captured by value, since startRead returns before the task need have run. A
  // refused task costs only this device its read.
  if (!reads_.Post([this, device, gateway, isSensor] { benchmarkRequest(device, gateway, isSensor); }))
    log::Warning("Too many stress test reads waiting, skipping {}", device);
  return pause(options_.devicePause);
}

std::string StressTestJob::selectGateway(const std::string& device) {
  // With the default options, 100 attempts with 1 s after each hold the whole pass at one device
  // for about 100 s.
  for (int attempt = 0; attempt < options_.gatewayAttempts; ++attempt) {
    for (const auto& [gateway, relay] : data_store::AvailableGatewaysOfDevice(device))
      if (!data_store::GatewayBusy(gateway)) return gateway;
    if (!pause(options_.attemptPause)) return "";
  }
  log::Warning("Could not find gateway to stresstest {}", device);
  return "";
}

void StressTestJob::benchmarkRequest(const std::string& device, const std::string& gateway, bool isSensor) {
  // Lives to the end of the function, so the marker is released only after both records have been
  // published.
  Marker marker(gateway, device, isSensor);
  const std::string resource = (isSensor ? "sensor/" : "tool/") + device;
  // Taken in the pool thread, so time spent in the pool's queue is not part of `elapsed`.
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json record = performRequest(device, gateway, [&] {
    return ble_api::Via(gateway).Request(resource, "readConfig", nullptr, options_.requestTimeoutSeconds,
                                         [](const mqtt_api::Progress&) {});
  });
  record["elapsed"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string payload = record.dump();
  const std::string status = record["status"];
  broadcasts::publish("ts/stresstest/" + device + "/" + status, payload, false);
  broadcasts::publish("ts/stresstest2/" + status, payload, false);
}

}  // namespace core::jobs
