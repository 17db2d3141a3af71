/*
 * Sets and clears a retained presence message, and lets a starting core wait for another's to go.
 * The wait uses a short-lived probe client that subscribes to the presence and then sends itself a
 * message: once that echo is back, a retained presence would have been seen too, so silence can be
 * read as "none". The probe's handlers write what they see into a Sightings object, and the
 * waiting thread sleeps on its condition variable.
 */
#include "core/startup/presence.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/startup/stop_grace.h"

namespace core::startup {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "core_services/presence";
constexpr const char* kServing = "serving";
constexpr const char* kProbeId = "core_successor";
// Beyond the grace: the steps of the stop after it, on a loaded machine.
constexpr auto kMargin = 10s;
// The probe's connection, and the broker's answers to it.
constexpr auto kProbeConnect = 10s;
// Counted from after the echo was published, not from the subscription.
constexpr auto kAnswer = 10s;
constexpr auto kPublishLimit = 5s;

// What the probe has seen: the presence, and whether its own message came
// back (the retained presence, if any, comes before it).
class Sightings {
 public:
  void Seen(const mqtt_client::Delivery& d, const std::string& echo) {
    {
      std::lock_guard lock(mu_);
      // An empty payload is the cleared presence. The echo goes to another topic, so its own empty
      // payload leaves this flag alone.
      if (d.topic == kTopic) present_ = !d.payload.empty();
      if (d.topic == echo) echoed_ = true;
    }
    changed_.notify_all();
  }
  void Lost(const std::string& cause) {
    {
      std::lock_guard lock(mu_);
      // Never reset, so every later wait returns at once.
      lost_ = cause;
    }
    changed_.notify_all();
  }
  // Waits until `done` holds of (present, echoed) or the probe is lost;
  // false at `deadline`.
  template <typename Done>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
    std::unique_lock lock(mu_);
    // True can also mean the probe was lost, so callers must ask LostCause before trusting the
    // result. Something seen before the call counts too, as the condition is checked before
    // sleeping.
    return changed_.wait_until(lock, deadline, [&] { return lost_ || done(present_, echoed_); });
  }
  bool Present() {
    std::lock_guard lock(mu_);
    return present_;
  }
  std::optional<std::string> LostCause() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool present_ = false;
  bool echoed_ = false;
  std::optional<std::string> lost_;
};

void publish(mqtt_client::Client& client, const char* payload, const char* what) {
  // Retained, so a probe that subscribes later still gets it; an empty retained payload makes the
  // broker drop the stored one.
  if (auto st = client.Publish(kTopic, payload, 1, true, kPublishLimit); !st) {
    log::Warning("Could not {} this core's presence on the broker: {}", what, st.message());
  }
}

}  // namespace

// Same message as ClearPresence sends, but sent by the broker.
mqtt_client::LastWill PresenceWill() { return {.topic = kTopic, .payload = "", .qos = 1, .retained = true}; }

void AnnouncePresence(mqtt_client::Client& client) { publish(client, kServing, "announce"); }

// Must come before Disconnect: a regular DISCONNECT makes the broker discard the will, and the
// presence would stay.
void ClearPresence(mqtt_client::Client& client) { publish(client, "", "clear"); }

void AwaitPredecessorGone(const BrokerLogin& broker, std::chrono::seconds lockConnectTimeout) {
  // With a timeout of 0 s this is the stop grace plus 10 s.
  const auto limit = lockConnectTimeout + kStopGrace + kMargin;
  const std::string echo = std::string(kTopic) + "/" + kProbeId;
  Sightings seen;  // outlives the probe, whose handlers write it
  auto probe = mqtt_client::Client::Connect(
      {.address = mqtt_api::WithScheme(broker.address), .clientId = kProbeId, .username = broker.username,
       .password = broker.password, .connectTimeout = kProbeConnect, .maxTasks = 1, .maxIntakeTasks = 1,
       .maxControlTasks = 1},
      nullptr, [&seen](mqtt_client::Client&, const std::string& cause) { seen.Lost(cause); });
  // Folds the connect result into one status: each step below runs only if those before it
  // succeeded, and one warning covers them all.
  Status st = probe ? Status() : Status(Error{probe.message()});
  if (st) {
    (*probe)->EndReconnection();
    // `#` also matches the parent level, so this one subscription brings both the presence and the
    // echo below it.
    st = (*probe)->Subscribe(std::string(kTopic) + "/#", 1,
                             [&seen, echo](mqtt_client::Client&, const mqtt_client::Delivery& d) { seen.Seen(d, echo); });
  }
  // Sent after subscribing, or the echo could be missed; not retained, so it leaves nothing on the
  // broker.
  if (st) st = (*probe)->Publish(echo, "", 1, false);
  const auto start = std::chrono::steady_clock::now();
  // A lost probe ends this wait as true and is reported at the end of the function.
  if (st && !seen.WaitUntil(start + kAnswer, [](bool, bool echoed) { return echoed; })) {
    st = Error{"its own message did not come back"};
  }
  if (!st) {
    log::Warning("Could not ask the broker whether a core before this one is still connected: {}", st.message());
    return;
  }
  if (seen.Present()) {
    log::Notice(
        "A core before this one is still connected to the broker, answering its waits: waiting up to {} s for it to "
        "leave before connecting",
        limit.count());
    // The limit runs from `start`, so time spent waiting for the echo is part of it.
    if (!seen.WaitUntil(start + limit, [](bool present, bool) { return !present; })) {
      log::Warning("The core before is still connected to the broker after {} s: connecting anyway", limit.count());
    } else if (!seen.LostCause()) {
      log::Notice("The core before has left the broker");
    }
  }
  if (auto lost = seen.LostCause()) {
    log::Warning("Lost the broker while watching for a core before this one to leave it: {}", *lost);
  } else {
    (void)(*probe)->Disconnect();
  }
}

}  // namespace core::startup
