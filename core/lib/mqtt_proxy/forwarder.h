#pragma once
// One forwarder: a client of the remote broker (the target) and, once the
// target has connected the first time, a client "core_proxy" of core's own
// broker (the source) that subscribes `evt2/#` and `ts/#` and republishes
// each message on the target under the topic prefix, QoS 0, not retained.
// Messages that arrive while the target is away are dropped; while both
// are connected none is: once 4096 messages or 64 MiB wait for the target,
// the source reads no further until the target has taken some, and core's
// broker holds the rest for it meanwhile. Retained states are forwarded
// until the first live message; those the broker delivers again after a
// reconnection of the source are dropped.
//
// Threads: the forwarder owns a start-up thread that connects the target,
// then the source, each retried after a failure 1 s later, doubling up to
// 10 s; once connected, each client reconnects by itself within the same
// bounds. The target's connect handler and the source's handlers run on the
// clients' threads. Stop ends the start-up thread, disconnects both clients
// and destroys the source before the target, whose client the source's
// handler uses; the destructor does the same without logging (it may run at
// process exit). Neither may run on the forwarder's own threads.
// Lock: the start-up thread's wait mutex, a leaf.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/mqtt_client/client.h"
#include "core/lib/mqtt_proxy/broker.h"
#include "core/lib/mqtt_proxy/tls_files.h"

namespace core::mqtt_proxy {

// core's own broker, which the source reads.
struct SourceBroker {
  std::string address;
  std::string username;
  std::string password;
};

class Forwarder {
 public:
  Forwarder(Broker target, SourceBroker source);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Logs the stop; the forwarder forwards nothing afterwards.
  void Stop();

 private:
  void end(bool logged);
  void run();
  std::unique_ptr<mqtt_client::Client> connectTarget();
  std::unique_ptr<mqtt_client::Client> connectSource();
  void onTargetConnected(mqtt_client::Client& client);
  void onSourceConnected(mqtt_client::Client& client);
  void forward(const mqtt_client::Delivery& d);
  // False when the forwarder stopped during the wait.
  bool backOff(std::chrono::seconds& delay);

  const Broker target_;
  const std::string targetAddress_;
  const SourceBroker source_;
  std::atomic<bool> doStop_{false};
  std::mutex waitMu_;
  std::condition_variable stopped_;
  // Written by the start-up thread before the source client exists; the
  // source's handlers then only read it.
  std::unique_ptr<TLSFiles> tlsFiles_;
  std::unique_ptr<mqtt_client::Client> targetClient_;
  std::unique_ptr<mqtt_client::Client> sourceClient_;
  bool ignoreRetainedOnSecondConnect_ = false;  // the forwarding handler's alone
  std::thread startUp_;                         // last: starts once the rest is made
};

}  // namespace core::mqtt_proxy
