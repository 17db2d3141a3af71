#pragma once
// One MQTT connection with a handler per topic filter, on Eclipse Paho.
//
// What it guarantees:
// - Each topic filter has one handler; subscribing a filter again replaces
//   it. Every handler whose filter matches an incoming message gets it (the
//   broker sends one copy for overlapping subscriptions). Messages matching
//   no filter are dropped.
// - Handlers get the messages one at a time, in arrival order, on the
//   client's delivery thread. A handler may publish or subscribe (those wait
//   for the broker), but long work belongs in Tasks().
// - The connected and connection-lost handlers run on the client's event
//   thread, one after the other in the order the events happened; they may
//   wait for subscriptions and publications.
// - Subscribe, Unsubscribe and Publish wait for completion and may be
//   called from any thread, the handlers' threads included. Paho's own
//   threads never run user code, so no wait can stall the network.
//
// Ownership and threads: the Client owns the Paho client, the delivery
// thread, the event thread and the worker pool Tasks(). The destructor stops
// all of them (running handlers and tasks finish, queued ones are dropped)
// and must not run on any of them. Everything captured by handlers and tasks
// must outlive the Client or be owned by what is captured.
// Lock order: the handler table's mutex is a leaf; no lock is held while a
// handler runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib/mqtt_api/client/task_pool.h"
#include "core/lib/result/result.h"

namespace core::mqtt_client {

struct ClientOptions {
  std::string address{};  // "tcp://host:port"
  std::string clientId{};
  std::string username{};  // empty: anonymous
  std::string password{};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectTimeout{30};
  // Automatic reconnection waits start here and double up to the maximum.
  std::chrono::seconds minReconnect{1};
  std::chrono::seconds maxReconnect{600};
  std::size_t maxTasks = 64;  // bound of Tasks()
};

struct Delivery {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retained = false;
};

class Client;
using MessageHandler = std::function<void(Client&, const Delivery&)>;
using ConnectedHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const std::string& cause)>;

class Client {
 public:
  // Connects once (MQTT 3.1.1, clean session, in-memory store) and waits for
  // the outcome; no retry when it fails. Once connected, the client
  // reconnects by itself and calls `connected` after every connection,
  // the first included; subscriptions are not resumed.
  static Result<std::unique_ptr<Client>> Connect(ClientOptions options, ConnectedHandler connected,
                                                 ConnectionLostHandler lost);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Installs `handler` for `filter` (replacing any earlier one), then
  // subscribes at the broker. On failure the handler is removed again.
  Status Subscribe(const std::string& filter, int qos, MessageHandler handler);
  // Removes the handlers and unsubscribes the filters at the broker.
  Status Unsubscribe(const std::vector<std::string>& filters);
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retained);

  bool IsConnected() const;
  const std::string& ClientId() const;

  // Bounded pool for work that handlers hand on.
  TaskPool& Tasks();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::mqtt_client
