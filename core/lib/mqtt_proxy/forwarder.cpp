/*
 * Carries messages from core's broker to the remote one. The constructor starts a thread on run,
 * which connects the target first and the source second, so the source's handler finds a target
 * client to publish on. From then on the work happens in handlers: each source connection
 * subscribes, and each delivery goes through forward. The flag doStop_ links all of them: end sets
 * it, wakes a waiting retry, joins the thread and only then touches the clients.
 */
#include "core/lib/mqtt_proxy/forwarder.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/ranges.h>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_proxy/connection_error.h"

namespace core::mqtt_proxy {
namespace {

using mqtt_client::Client;
using mqtt_client::ClientOptions;
using std::chrono::seconds;

constexpr const char* kSourceClientId = "core_proxy";
const char* const kSourceTopics[] = {"evt2/#", "ts/#"};
// The source's messages share one order.
constexpr const char* kForwardGroup = "forward";
constexpr seconds kFirstBackOff{1};
constexpr seconds kMaxBackOff{10};
// Messages of the source waiting for the target at most, and their bytes;
// beyond either the source reads no further until the target took some.
constexpr std::size_t kMaxWaiting = 4096;
// 64 << 20 is 67,108,864 bytes.
constexpr std::size_t kMaxWaitingBytes = 64 << 20;

// A client that runs no tasks of its own.
ClientOptions lightOptions(std::string address, std::string clientId) {
  ClientOptions o;
  o.address = std::move(address);
  o.clientId = std::move(clientId);
  o.minReconnect = kFirstBackOff;
  o.maxReconnect = kMaxBackOff;
  o.maxTasks = o.maxQueuedTasks = o.maxTasksPerKey = o.maxIntakeTasks = o.maxControlTasks = 1;
  o.maxQueued = kMaxWaiting;
  o.maxQueuedBytes = kMaxWaitingBytes;
  return o;
}

}  // namespace

// The address is made from the member target_, not from the parameter, which has been moved from
// by then; target_ must therefore stay declared before targetAddress_.
Forwarder::Forwarder(Broker target, SourceBroker source)
    : target_(std::move(target)),
      targetAddress_(Address(target_)),
      source_(std::move(source)),
      startUp_([this] { run(); }) {}

Forwarder::~Forwarder() { end(false); }

void Forwarder::Stop() { end(true); }

void Forwarder::end(bool logged) {
  bool before = doStop_.exchange(true);
  {
    // Taken and released only for its timing: without it the flag could change between a waiter's
    // check and its sleep, the notification would be lost and the join would last the whole pause,
    // up to 10 s.
    std::lock_guard lock(waitMu_);
  }
  stopped_.notify_all();
  // After the join nothing else writes the two client pointers, so they are read below without a
  // lock.
  if (startUp_.joinable()) startUp_.join();
  if (logged) log::Error("stop - {}", before);
  for (auto [client, name] : {std::pair{targetClient_.get(), "targetMqttClient"}, {sourceClient_.get(), "sourceMqttClient"}}) {
    if (!client) continue;
    if (logged) log::Notice("stop - {} connected={}", name, client->IsConnected());
    client->Disconnect();
  }
  sourceClient_.reset();
  targetClient_.reset();
}

void Forwarder::run() {
  log::Notice("Starting MQTT Proxy");
  if (UsesTLS(target_)) {
    auto files = TLSFiles::Make(target_.RootCA, target_.Certificate, target_.PrivateKey);
    if (!files) {
      // The same texts would fail again: nothing to retry until they change.
      log::Error("{}", files.message());
      SetConnectionErr(files.status());
      return;
    }
    tlsFiles_ = std::move(*files);
  }
  targetClient_ = connectTarget();
  if (!targetClient_) return;
  log::Info("try connect to {} as {}", source_.address, kSourceClientId);
  // Sent once per forwarder, not per connection, and without the topic prefix.
  targetClient_->Publish("proxy/hallo", "once", 0, false);
  sourceClient_ = connectSource();
}

std::unique_ptr<Client> Forwarder::connectTarget() {
  ClientOptions o = lightOptions(targetAddress_, target_.ClientID);
  o.username = target_.Username;
  o.password = target_.Password;
  o.giveUp = [this] { return doStop_.load(); };
  if (tlsFiles_) o.tls = tlsFiles_->Options();
  // backOff changes the delay in place, so the pauses are 1, 2, 4, 8, 10 and then 10 s again.
  for (seconds delay = kFirstBackOff;;) {
    auto client = Client::Connect(o, [this](Client& c) { onTargetConnected(c); }, nullptr);
    if (client) return std::move(client.value());
    // Checked before the error is stored: an attempt cut short by a stop is no connection error.
    if (doStop_) return nullptr;
    log::Error("Could not connect to external MQTT Broker: {}", client.message());
    SetConnectionErr(client.status());
    if (!backOff(delay)) return nullptr;
  }
}

std::unique_ptr<Client> Forwarder::connectSource() {
  ClientOptions o = lightOptions(source_.address, kSourceClientId);
  o.username = source_.username;
  o.password = source_.password;
  o.connectTimeout = seconds(2);
  o.holdWhenFull = true;
  o.giveUp = [this] { return doStop_.load(); };
  auto lost = [this](Client& c, const std::string& cause) {
    log::Error("clientId={} {} {}", c.ClientId(), source_.address, cause);
  };
  for (seconds delay = kFirstBackOff;;) {
    auto client = Client::Connect(o, [this](Client& c) { onSourceConnected(c); }, lost);
    if (client) return std::move(client.value());
    if (doStop_) return nullptr;
    // Only logged: the state that ConnectionErr shows is about the target alone.
    log::Error("Could not connect to internal  MQTT Broker: {}", client.message());
    if (!backOff(delay)) return nullptr;
  }
}

bool Forwarder::backOff(seconds& delay) {
  std::unique_lock lock(waitMu_);
  // Returns the predicate's value, so a spurious wake-up does not shorten the pause, and a stop
  // made before the wait ends it at once.
  bool stopped = stopped_.wait_for(lock, delay, [this] { return doStop_.load(); });
  delay = std::min(delay * 2, kMaxBackOff);
  return !stopped;
}

void Forwarder::onTargetConnected(Client& c) {
  if (doStop_) return;
  log::Notice("onTargetMqttConnected clientId={} {}", c.ClientId(), targetAddress_);
  if (!target_.Username.empty() && !UsesTLS(target_)) {
    log::Warning("The password of {} for {} goes unencrypted: no root certificate is set", target_.Username,
                 targetAddress_);
  }
  SetConnectionErr(Status());
}

void Forwarder::onSourceConnected(Client& c) {
  log::Notice("onSourceMqttConnected clientId={} {}", c.ClientId(), source_.address);
  if (doStop_) return;
  // One answer, ahead of every retained message: the source's reading may
  // be held back behind them, and no live message comes before the last.
  const std::vector<std::string> topics(std::begin(kSourceTopics), std::end(kSourceTopics));
  auto st = c.SubscribeAll(topics, 0, [this](Client&, const mqtt_client::Delivery& d) { forward(d); }, kForwardGroup);
  if (!st) log::Error("Could not subscribe {}: {}", fmt::join(topics, " "), st.message());
}

void Forwarder::forward(const mqtt_client::Delivery& d) {
  // A live message dropped here does not set the flag below, so retained states still pass once
  // the target is back.
  if (!targetClient_->IsConnected() || doStop_) return;
  // For example retained A is forwarded, live B sets the flag, and A delivered again after a
  // reconnection is dropped.
  if (!d.retained) {
    ignoreRetainedOnSecondConnect_ = true;
  } else if (ignoreRetainedOnSecondConnect_) {
    return;
  }
  if (auto st = targetClient_->Publish(target_.ProxyTopicPrefix + d.topic, d.payload, 0, false); !st) {
    log::Debug("Could not forward {}: {}", d.topic, st.message());
  }
}

}  // namespace core::mqtt_proxy
