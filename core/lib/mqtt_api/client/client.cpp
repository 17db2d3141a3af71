#include "core/lib/mqtt_api/client/client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include "core/lib/mqtt_api/client/outbox.h"
#include "core/lib/mqtt_api/client/topic_filter.h"

namespace core::mqtt_client {
namespace {

// Subscription results at or above this mean the broker refused.
constexpr int kRefused = 0x80;
// Delivery workers: at most one per filter or group with messages waiting.
constexpr std::size_t kMaxDeliveryThreads = 256;
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);
// Publications outstanding at the broker at once: Paho searches its lists
// of outstanding messages and tokens linearly, so a longer window costs
// more per message than it gains (measured: 1,024 halved the throughput).
constexpr std::size_t kUnawaitedWindow = 256;
// MQTT 3.1.1's CONNACK return codes 1 to 5.
const char* const kConnackRefusals[] = {"", "unacceptable protocol version", "identifier rejected",
                                        "server unavailable", "bad user name or password", "not authorized"};

// Paho formats every protocol step into an in-memory trace that nobody
// reads here unless its level is raised: a third of what a publication cost.
void keepLibraryTraceToErrors() {
  static std::once_flag once;
  std::call_once(once, [] { MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR); });
}

template <typename Start>
Status await(std::chrono::seconds limit, Start start) {
  try {
    mqtt::token_ptr token = start();
    if (!token->wait_for(limit)) return Error{"timed out waiting for the broker"};
    return Status();
  } catch (const mqtt::exception& e) {
    return Error{e.what()};
  }
}

// Paho speaks TLS under "ssl://" only.
std::string pahoAddress(const ClientOptions& o) {
  if (!o.tls) return o.address;
  auto scheme = o.address.find("://");
  return scheme == std::string::npos ? o.address : "ssl" + o.address.substr(scheme);
}

using SharedHandler = std::shared_ptr<const MessageHandler>;

// The messages of one filter or group, handed to their handlers in order by
// at most one delivery worker at a time.
struct Lane {
  std::mutex mu;
  std::deque<std::pair<SharedHandler, Delivery>> waiting;  // guarded by mu
  bool draining = false;                                   // guarded by mu
};

// A filter's handler: queued on its lane, or called directly.
struct Route {
  SharedHandler handler;
  std::shared_ptr<Lane> lane;
  std::shared_ptr<const DirectHandler> direct;
};

}  // namespace

struct Client::Impl {
  // Completes unawaited publications; Paho hands back the number each was
  // published with as the token's user context.
  struct UnawaitedListener : mqtt::iaction_listener {
    explicit UnawaitedListener(Outbox& o) : outbox(o) {}
    void on_success(const mqtt::token& t) override { outbox.Complete(idOf(t), Status()); }
    void on_failure(const mqtt::token& t) override {
      outbox.Complete(idOf(t), Error{"the broker did not take it (code " + std::to_string(t.get_return_code()) + ")"});
    }
    static std::uintptr_t idOf(const mqtt::token& t) { return reinterpret_cast<std::uintptr_t>(t.get_user_context()); }
    Outbox& outbox;
  };

  Impl(ClientOptions o, ConnectedHandler c, ConnectionLostHandler l)
      : options(std::move(o)),
        connected(std::move(c)),
        lost(std::move(l)),
        tasks(options.maxTasks, options.maxQueuedTasks, options.maxTasksPerKey),
        intake(options.maxIntakeTasks),
        control(options.maxControlTasks),
        outbox(options.maxUnawaited, kUnawaitedWindow, options.connectTimeout,
               [this](const Outbox::Message& m, std::uintptr_t id) { return sendUnawaited(m, id); }),
        paho(pahoAddress(options), options.clientId, createOptions()) {}

  // Paho refuses publications beyond 100 not yet written by default; the
  // outbox's window is the bound that counts.
  static mqtt::create_options createOptions() {
    keepLibraryTraceToErrors();
    mqtt::create_options o;
    o.set_max_buffered_messages(static_cast<int>(8 * kUnawaitedWindow));
    return o;
  }

  Status post(const std::string& topic, std::string_view payload, int qos, bool retained, PublishClass kind,
              PublishDone done) {
    if (!up) return Error{"not connected"};
    return outbox.Post({topic, std::string(payload), qos, retained, std::move(done)}, kind);
  }

  Status sendUnawaited(const Outbox::Message& m, std::uintptr_t id) {
    try {
      paho.publish(m.topic, m.payload.data(), m.payload.size(), m.qos, m.retained, reinterpret_cast<void*>(id),
                   unawaitedListener);
      return Status();
    } catch (const mqtt::exception& e) {
      return Error{e.what()};
    }
  }

  // Runs on Paho's one receive thread, so the scratch list is its own.
  void dispatch(Delivery d) {
    thread_local std::vector<Route> matching;
    matching.clear();
    {
      std::lock_guard lock(handlersMu);
      for (const auto& [filter, route] : routes) {
        if (TopicMatches(filter, d.topic)) matching.push_back(route);
      }
    }
    for (std::size_t i = 0; i < matching.size(); ++i) {
      auto& r = matching[i];
      Delivery mine = i + 1 == matching.size() ? std::move(d) : d;
      if (r.direct) {
        (*r.direct)(*owner, std::move(mine));
      } else {
        enqueue(r.lane, r.handler, std::move(mine));
      }
    }
    matching.clear();  // handlers are released here, not at the next message
  }

  void enqueue(const std::shared_ptr<Lane>& lane, SharedHandler handler, Delivery d) {
    {
      std::lock_guard lock(lane->mu);
      if (lane->waiting.size() >= options.maxQueued) {
        ++dropped;
        return;
      }
      lane->waiting.emplace_back(std::move(handler), std::move(d));
      if (lane->draining) return;
      lane->draining = true;
    }
    delivery.Post([this, lane] { drain(*lane); });
  }

  void drain(Lane& lane) {
    std::unique_lock lock(lane.mu);
    while (!lane.waiting.empty()) {
      auto [handler, d] = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lock.unlock();
      (*handler)(*owner, d);
      handler = nullptr;  // a replaced handler goes outside the lock
      lock.lock();
    }
    lane.draining = false;
  }

  std::shared_ptr<Lane> laneFor(const std::string& filter, const std::string& group) {
    if (group.empty()) {
      auto it = routes.find(filter);
      return it != routes.end() && it->second.lane ? it->second.lane : std::make_shared<Lane>();
    }
    auto& shared = groups[group];
    auto lane = shared.lock();
    if (!lane) shared = lane = std::make_shared<Lane>();
    return lane;
  }

  // Installs the route (replacing the filter's earlier one), then subscribes
  // at the broker; on failure the route is removed again.
  Status subscribe(const std::string& filter, int qos, Route route, std::chrono::seconds limit) {
    const Route mine = route;
    Route previous;  // released outside the lock
    {
      std::lock_guard lock(handlersMu);
      previous = std::exchange(routes[filter], std::move(route));
    }
    mqtt::token_ptr token;
    Status st = await(limit, [&] {
      token = paho.subscribe(filter, qos);
      return token;
    });
    if (st) {
      auto response = token->get_subscribe_response();
      for (auto code : response.get_reason_codes()) {
        if (static_cast<int>(code) >= kRefused) st = Error{"subscription refused by the broker"};
      }
    }
    if (!st) {
      std::lock_guard lock(handlersMu);
      auto it = routes.find(filter);
      if (it != routes.end() && it->second.handler == mine.handler && it->second.direct == mine.direct) routes.erase(it);
    }
    return st;
  }

  void installCallbacks() {
    // Paho's threads only queue work; user code runs on our threads.
    paho.set_message_callback([this](mqtt::const_message_ptr m) {
      dispatch(Delivery{m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
    });
    paho.set_connected_handler([this](const std::string&) {
      up = true;
      events.Post([this] {
        if (connected) connected(*owner);
      });
    });
    paho.set_connection_lost_handler([this](const std::string& reason) {
      std::string cause = reason.empty() ? std::string("connection lost") : reason;
      up = false;
      outbox.FailOutstanding(cause);
      events.Post([this, cause] {
        if (lost) lost(*owner, cause);
      });
    });
  }

  mqtt::connect_options connectOptions() const {
    mqtt::connect_options_builder b;
    b.mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(true)
        .keep_alive_interval(options.keepAlive)
        .connect_timeout(options.connectTimeout)
        .automatic_reconnect(options.minReconnect, options.maxReconnect);
    if (!options.username.empty()) b.user_name(options.username).password(options.password);
    if (options.tls) b.ssl(sslOptions(*options.tls));
    return b.finalize();
  }

  mqtt::ssl_options sslOptions(const TLSOptions& tls) const {
    mqtt::ssl_options_builder b;
    b.enable_server_cert_auth(true).verify(true).error_handler([this](const std::string& e) {
      std::lock_guard lock(tlsErrorMu);
      tlsError = e;
    });
    if (!tls.trustStore.empty()) b.trust_store(tls.trustStore);
    if (!tls.keyStore.empty()) b.key_store(tls.keyStore).private_key(tls.privateKey);
    if (!tls.privateKeyPassword.empty()) b.private_keypassword(tls.privateKeyPassword);
    return b.finalize();
  }

  // Paho's own errors say only "TCP/TLS connect failure" for a failed
  // handshake and "CONNACK return code" for a refusal.
  Error connectError(const mqtt::exception& e) {
    std::string message = e.what();
    int rc = e.get_return_code();
    if (message.find("CONNACK") != std::string::npos && rc > 0 && rc < std::ssize(kConnackRefusals)) {
      message += std::string(": ") + kConnackRefusals[rc];
    }
    std::lock_guard lock(tlsErrorMu);
    if (!tlsError.empty()) message += ": " + tlsError;
    return Error{message};
  }

  // The first connection, given up early when options.giveUp says so.
  Status connectFirst() {
    // A little beyond Paho's own connect time-out, which decides first.
    const auto deadline = std::chrono::steady_clock::now() + options.connectTimeout + std::chrono::seconds(5);
    try {
      mqtt::token_ptr token = paho.connect(connectOptions());
      while (!token->wait_for(kGiveUpPoll)) {
        if (options.giveUp && options.giveUp()) return Error{"connection given up"};
        if (std::chrono::steady_clock::now() >= deadline) return Error{"timed out waiting for the broker"};
      }
      return Status();
    } catch (const mqtt::exception& e) {
      return connectError(e);
    }
  }

  void stop() {
    // The outbox runs no `done` once stopped: awaited publications end now.
    stopping.request_stop();
    outbox.Stop();
    try {
      paho.disable_callbacks();
    } catch (const mqtt::exception&) {
      // Late callbacks only meet stopped pools, which ignore them.
    }
    delivery.Stop();
    events.Stop();
    tasks.Stop();
    intake.Stop();
    control.Stop();
  }

  Client* owner = nullptr;
  const ClientOptions options;
  const ConnectedHandler connected;
  const ConnectionLostHandler lost;
  std::mutex handlersMu;
  std::map<std::string, Route> routes;                         // by filter; guarded by handlersMu
  std::map<std::string, std::weak_ptr<Lane>> groups;           // guarded by handlersMu
  std::atomic<std::size_t> dropped{0};
  std::atomic<bool> up{false};  // connected, as the last event said
  std::stop_source stopping;     // requested as stop begins
  mutable std::mutex tlsErrorMu;  // a leaf
  mutable std::string tlsError;   // the last handshake error; guarded by tlsErrorMu
  TaskPool delivery{kMaxDeliveryThreads};
  TaskPool events{1};
  TaskPool tasks;
  TaskPool intake;
  TaskPool control;
  Outbox outbox;
  UnawaitedListener unawaitedListener{outbox};
  // Last member: destroyed first, while everything its callbacks touch lives.
  mqtt::async_client paho;
};

Result<std::unique_ptr<Client>> Client::Connect(ClientOptions options, ConnectedHandler connected,
                                                ConnectionLostHandler lost) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(std::move(options), std::move(connected), std::move(lost));
  } catch (const mqtt::exception& e) {
    return Error{e.what()};
  }
  auto* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  raw->owner = client.get();
  raw->installCallbacks();
  if (Status st = raw->connectFirst(); !st) {
    // Paho would keep retrying a failed first connection on its own.
    await(std::chrono::seconds(1), [raw] { return raw->paho.disconnect(); });
    return Error{st.message()};
  }
  raw->up = true;
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->stop(); }

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group) {
  return subscribeWithin(filter, qos, std::move(handler), group, impl_->options.connectTimeout);
}

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, std::chrono::seconds limit) {
  return subscribeWithin(filter, qos, std::move(handler), {}, limit);
}

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group,
                         std::chrono::seconds limit) {
  return subscribeWithin(filter, qos, std::move(handler), group, limit);
}

Status Client::subscribeWithin(const std::string& filter, int qos, MessageHandler handler, const std::string& group,
                               std::chrono::seconds limit) {
  Route route{std::make_shared<const MessageHandler>(std::move(handler)), nullptr, nullptr};
  {
    std::lock_guard lock(impl_->handlersMu);
    route.lane = impl_->laneFor(filter, group);
  }
  return impl_->subscribe(filter, qos, std::move(route), limit);
}

Status Client::SubscribeDirect(const std::string& filter, int qos, DirectHandler handler) {
  return impl_->subscribe(filter, qos, Route{nullptr, nullptr, std::make_shared<const DirectHandler>(std::move(handler))},
                          impl_->options.connectTimeout);
}

Status Client::Unsubscribe(const std::vector<std::string>& filters) {
  return Unsubscribe(filters, impl_->options.connectTimeout);
}

Status Client::Unsubscribe(const std::vector<std::string>& filters, std::chrono::seconds limit) {
  std::vector<Route> removed;  // released outside the lock
  {
    std::lock_guard lock(impl_->handlersMu);
    for (const auto& f : filters) {
      auto it = impl_->routes.find(f);
      if (it == impl_->routes.end()) continue;
      removed.push_back(std::move(it->second));
      impl_->routes.erase(it);
    }
  }
  removed.clear();
  {
    // Groups named after one request's topics end with it.
    std::lock_guard lock(impl_->handlersMu);
    std::erase_if(impl_->groups, [](const auto& group) { return group.second.expired(); });
  }
  auto collection = std::make_shared<mqtt::string_collection>(filters);
  return await(limit, [&] { return impl_->paho.unsubscribe(mqtt::const_string_collection_ptr(collection)); });
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  return Publish(topic, payload, qos, retained, impl_->options.connectTimeout);
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                       std::chrono::seconds limit) {
  // Through the outbox, ahead of unawaited publications; one thread calls
  // into Paho.
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<Status> result;  // guarded by mu
  };
  auto waiter = std::make_shared<Waiter>();
  const std::stop_token stopping = impl_->stopping.get_token();
  Status posted = impl_->post(topic, payload, qos, retained, PublishClass::kAwaited, [waiter](const Status& st) {
    std::lock_guard lock(waiter->mu);
    waiter->result = st;
    waiter->done.notify_all();
  });
  if (!posted) return posted;
  std::unique_lock lock(waiter->mu);
  if (!waiter->done.wait_for(lock, stopping, limit, [&] { return waiter->result.has_value(); })) {
    return Error{stopping.stop_requested() ? "the client is stopped" : "timed out waiting for the broker"};
  }
  return *waiter->result;
}

Status Client::PublishUnawaited(const std::string& topic, std::string_view payload, int qos, bool retained,
                                PublishDone done, PublishClass kind) {
  return impl_->post(topic, payload, qos, retained, kind, std::move(done));
}

Status Client::Disconnect() {
  return await(impl_->options.connectTimeout, [this] { return impl_->paho.disconnect(0); });
}

bool Client::IsConnected() const { return impl_->paho.is_connected(); }

const std::string& Client::ClientId() const { return impl_->options.clientId; }

TaskPool& Client::Tasks() { return impl_->tasks; }
TaskPool& Client::IntakeTasks() { return impl_->intake; }
TaskPool& Client::ControlTasks() { return impl_->control; }

std::size_t Client::Dropped() const { return impl_->dropped.load(); }

}  // namespace core::mqtt_client
