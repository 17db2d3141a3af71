#include "core/lib/mqtt_api/client/client.h"

#include <map>
#include <mutex>
#include <utility>

#include <mqtt/async_client.h>

#include "core/lib/mqtt_api/client/topic_filter.h"

namespace core::mqtt_client {
namespace {

// Subscription results at or above this mean the broker refused.
constexpr int kRefused = 0x80;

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

}  // namespace

struct Client::Impl {
  Impl(ClientOptions o, ConnectedHandler c, ConnectionLostHandler l)
      : options(std::move(o)),
        connected(std::move(c)),
        lost(std::move(l)),
        tasks(options.maxTasks),
        paho(options.address, options.clientId) {}

  void dispatch(const Delivery& d) {
    std::vector<std::shared_ptr<const MessageHandler>> matching;
    {
      std::lock_guard lock(handlersMu);
      for (const auto& [filter, handler] : handlers) {
        if (TopicMatches(filter, d.topic)) matching.push_back(handler);
      }
    }
    for (const auto& h : matching) (*h)(*owner, d);
  }

  void installCallbacks() {
    // Paho's threads only queue work; user code runs on our threads.
    paho.set_message_callback([this](mqtt::const_message_ptr m) {
      Delivery d{m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()};
      delivery.Post([this, d = std::move(d)] { dispatch(d); });
    });
    paho.set_connected_handler([this](const std::string&) {
      events.Post([this] {
        if (connected) connected(*owner);
      });
    });
    paho.set_connection_lost_handler([this](const std::string& cause) {
      events.Post([this, cause = cause.empty() ? std::string("connection lost") : cause] {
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
    return b.finalize();
  }

  void stop() {
    try {
      paho.disable_callbacks();
    } catch (const mqtt::exception&) {
      // Late callbacks only meet stopped pools, which ignore them.
    }
    delivery.Stop();
    events.Stop();
    tasks.Stop();
  }

  Client* owner = nullptr;
  const ClientOptions options;
  const ConnectedHandler connected;
  const ConnectionLostHandler lost;
  std::mutex handlersMu;
  std::map<std::string, std::shared_ptr<const MessageHandler>> handlers;
  TaskPool delivery{1};
  TaskPool events{1};
  TaskPool tasks;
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
  // A little beyond Paho's own connect time-out, which decides first.
  auto limit = raw->options.connectTimeout + std::chrono::seconds(5);
  Status st = await(limit, [raw] { return raw->paho.connect(raw->connectOptions()); });
  if (!st) {
    // Paho would keep retrying a failed first connection on its own.
    await(std::chrono::seconds(1), [raw] { return raw->paho.disconnect(); });
    return Error{st.message()};
  }
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->stop(); }

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler) {
  auto mine = std::make_shared<const MessageHandler>(std::move(handler));
  std::shared_ptr<const MessageHandler> previous;  // released outside the lock
  {
    std::lock_guard lock(impl_->handlersMu);
    previous = std::exchange(impl_->handlers[filter], mine);
  }
  mqtt::token_ptr token;
  Status st = await(impl_->options.connectTimeout, [&] {
    token = impl_->paho.subscribe(filter, qos);
    return token;
  });
  if (st) {
    auto response = token->get_subscribe_response();
    for (auto code : response.get_reason_codes()) {
      if (static_cast<int>(code) >= kRefused) st = Error{"subscription refused by the broker"};
    }
  }
  if (!st) {
    std::lock_guard lock(impl_->handlersMu);
    auto it = impl_->handlers.find(filter);
    if (it != impl_->handlers.end() && it->second == mine) impl_->handlers.erase(it);
  }
  return st;
}

Status Client::Unsubscribe(const std::vector<std::string>& filters) {
  std::vector<std::shared_ptr<const MessageHandler>> removed;  // released outside the lock
  {
    std::lock_guard lock(impl_->handlersMu);
    for (const auto& f : filters) {
      auto it = impl_->handlers.find(f);
      if (it == impl_->handlers.end()) continue;
      removed.push_back(std::move(it->second));
      impl_->handlers.erase(it);
    }
  }
  auto collection = std::make_shared<mqtt::string_collection>(filters);
  return await(impl_->options.connectTimeout,
               [&] { return impl_->paho.unsubscribe(mqtt::const_string_collection_ptr(collection)); });
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  return await(impl_->options.connectTimeout, [&] {
    return impl_->paho.publish(topic, payload.data(), payload.size(), qos, retained);
  });
}

bool Client::IsConnected() const { return impl_->paho.is_connected(); }

const std::string& Client::ClientId() const { return impl_->options.clientId; }

TaskPool& Client::Tasks() { return impl_->tasks; }

}  // namespace core::mqtt_client
