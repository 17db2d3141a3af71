#include "shared/mqtt_client/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "shared/mqtt_client/filter_tree.h"
#include "shared/mqtt_client/link.h"
#include "shared/mqtt_client/outbox.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/thread_locks.h"

namespace core::mqtt_client {
namespace {

// Delivery workers: at most one per filter or group with messages waiting.
constexpr std::size_t kMaxDeliveryThreads = 256;
// Publications outstanding at the broker at once: enough to keep the broker
// busy between two ticks of the network thread, and few enough that a reply
// written behind a full window waits only a millisecond or two at the
// broker, which takes them in order. On 2 cores at 10,000 packets/s, 32
// slowed a broadcaster pass to 312 ms; 256 (or 256 with bulk held to 64)
// left a reply's p99 at 9 to 22 ms; 64 gave the fastest pass, 175 ms, and a
// p99 of 3 to 10 ms.
constexpr std::size_t kUnawaitedWindow = 64;

using SharedHandler = std::shared_ptr<const MessageHandler>;

// The messages of one filter or group, handed to their handlers in order by
// at most one delivery worker at a time.
struct Lane {
  std::mutex mu;
  std::deque<std::pair<SharedHandler, Delivery>> waiting;  // guarded by mu
  std::size_t bytes = 0;                                   // of waiting's topics and payloads; guarded by mu
  bool draining = false;                                   // guarded by mu
  bool full = false;                                       // counted in fullLanes; guarded by mu
};

// A filter's handler: queued on its lane, or called directly.
struct Route {
  SharedHandler handler;
  std::shared_ptr<Lane> lane;
  std::shared_ptr<const DirectHandler> direct;
};

}  // namespace

struct Client::Impl {
  Impl(ClientOptions o, ConnectedHandler c, ConnectionLostHandler l)
      : options(std::move(o)),
        connected(std::move(c)),
        lost(std::move(l)),
        tasks(options.maxTasks, options.maxQueuedTasks, options.maxTasksPerKey, options.taskWaits),
        intake(options.maxIntakeTasks),
        control(options.maxControlTasks),
        outbox(options.maxUnawaited, kUnawaitedWindow, options.connectTimeout,
               [this](bool awaited) { awaited ? link.Wake() : link.Nudge(); }),
        write([this](const Outbox::Message& m, std::uintptr_t id) {
          return link.Append(m.topic, m.payload, m.qos, m.retained, m.awaited, id);
        }),
        link(options, linkEvents()) {}

  // The link's thread only queues work; user code runs on our threads.
  Link::Events linkEvents() {
    std::function<bool()> full;
    if (options.holdWhenFull) full = [this] { return fullLanes.load() > 0; };
    return {.message = [this](Delivery&& d) { dispatch(std::move(d)); },
            .full = std::move(full),
            .serve = [this] { outbox.Serve(write); },
            .published = [this](std::uintptr_t id, const Status& st) { outbox.Complete(id, st); },
            .connected =
                [this] {
                  outbox.Open();
                  events.Post([this] {
                    if (connected) connected(*owner);
                  });
                },
            .lost =
                [this](const std::string& cause) {
                  outbox.Fail(cause);
                  events.Post([this, cause] {
                    if (lost) lost(*owner, cause);
                  });
                }};
  }

  Status post(const std::string& topic, std::string payload, int qos, bool retained, PublishClass kind,
              PublishDone done, bool mayWait = true) {
    return outbox.Post({topic, std::move(payload), qos, retained, std::move(done)}, kind, mayWait);
  }

  // Runs on the link's thread, so the scratch list is its own.
  void dispatch(Delivery d) {
    thread_local std::vector<Route> matching;
    matching.clear();
    {
      std::lock_guard lock(handlersMu);
      routes.EachMatch(d.topic, [](const Route& route) { matching.push_back(route); });
    }
    if (matching.empty() && options.unmatched) options.unmatched(d);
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

  bool atBounds(const Lane& lane) const {
    return lane.waiting.size() >= options.maxQueued || lane.bytes >= options.maxQueuedBytes;
  }

  void enqueue(const std::shared_ptr<Lane>& lane, SharedHandler handler, Delivery d) {
    {
      std::lock_guard lock(lane->mu);
      const std::size_t size = d.topic.size() + d.payload.size();
      const std::size_t room = options.maxQueuedBytes - std::min(lane->bytes, options.maxQueuedBytes);
      if (!options.holdWhenFull && (lane->waiting.size() >= options.maxQueued || size > room)) {
        ++dropped;
        return;
      }
      lane->bytes += size;
      lane->waiting.emplace_back(std::move(handler), std::move(d));
      // At its bounds the lane holds the link's next message back instead of dropping it.
      if (options.holdWhenFull && !lane->full && atBounds(*lane)) {
        lane->full = true;
        ++fullLanes;
      }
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
      lane.bytes -= d.topic.size() + d.payload.size();
      const bool roomMade = lane.full && !atBounds(lane);
      if (roomMade) lane.full = false;
      lock.unlock();
      if (roomMade && --fullLanes == 0) link.Wake();
      (*handler)(*owner, d);
      handler = nullptr;  // a replaced handler goes outside the lock
      lock.lock();
    }
    lane.draining = false;
  }

  std::shared_ptr<Lane> laneFor(const std::string& filter, const std::string& group) {
    if (group.empty()) {
      const Route* route = routes.Find(filter);
      return route && route->lane ? route->lane : std::make_shared<Lane>();
    }
    auto& shared = groups[group];
    auto lane = shared.lock();
    if (!lane) shared = lane = std::make_shared<Lane>();
    return lane;
  }

  // Installs the route for each filter (replacing its earlier one), then
  // subscribes at the broker; on failure the routes are removed again.
  Status subscribe(const std::vector<std::string>& filters, int qos, const Route& route, std::chrono::seconds limit) {
    std::vector<Route> previous;  // released outside the lock
    {
      std::lock_guard lock(handlersMu);
      for (const auto& f : filters) previous.push_back(std::exchange(routes[f], route));
    }
    Status st = link.Subscribe(filters, qos, limit);
    if (!st) {
      std::lock_guard lock(handlersMu);
      for (const auto& f : filters) {
        const Route* now = routes.Find(f);
        if (now && now->handler == route.handler && now->direct == route.direct) routes.Erase(f);
      }
    }
    return st;
  }

  void stop() {
    // The outbox runs no `done` once stopped: awaited publications end now.
    stopping.request_stop();
    outbox.Stop();
    link.Stop();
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
  FilterTree<Route> routes;                                    // by filter; guarded by handlersMu
  std::map<std::string, std::weak_ptr<Lane>> groups;           // guarded by handlersMu
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> fullLanes{0};  // with holdWhenFull: the link holds messages back meanwhile
  std::stop_source stopping;     // requested as stop begins
  TaskPool delivery{kMaxDeliveryThreads};
  TaskPool events{1};
  TaskPool tasks;
  TaskPool intake;
  TaskPool control;
  Outbox outbox;
  const Outbox::Send write;  // on the link's thread
  // Last member: destroyed first, while everything its events touch lives.
  Link link;
};

Result<std::unique_ptr<Client>> Client::Connect(ClientOptions options, ConnectedHandler connected,
                                                ConnectionLostHandler lost) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(connected), std::move(lost));
  auto* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  raw->owner = client.get();
  if (Status st = raw->link.Start(); !st) return Error{st.message()};
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->stop(); }

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group) {
  return subscribeWithin({filter}, qos, std::move(handler), group, impl_->options.connectTimeout);
}

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, std::chrono::seconds limit) {
  return subscribeWithin({filter}, qos, std::move(handler), {}, limit);
}

Status Client::Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group,
                         std::chrono::seconds limit) {
  return subscribeWithin({filter}, qos, std::move(handler), group, limit);
}

Status Client::SubscribeAll(const std::vector<std::string>& filters, int qos, MessageHandler handler,
                            const std::string& group) {
  if (filters.empty()) return Error{"no filter to subscribe"};
  return subscribeWithin(filters, qos, std::move(handler), group, impl_->options.connectTimeout);
}

Status Client::subscribeWithin(const std::vector<std::string>& filters, int qos, MessageHandler handler,
                               const std::string& group, std::chrono::seconds limit) {
  Route route{std::make_shared<const MessageHandler>(std::move(handler)), nullptr, nullptr};
  {
    std::lock_guard lock(impl_->handlersMu);
    route.lane = impl_->laneFor(filters.front(), group);
  }
  return impl_->subscribe(filters, qos, route, limit);
}

Status Client::SubscribeDirect(const std::string& filter, int qos, DirectHandler handler) {
  return impl_->subscribe({filter}, qos, Route{nullptr, nullptr, std::make_shared<const DirectHandler>(std::move(handler))},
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
      Route* route = impl_->routes.Find(f);
      if (!route) continue;
      removed.push_back(std::move(*route));
      impl_->routes.Erase(f);
    }
  }
  removed.clear();
  {
    // Groups named after one request's topics end with it.
    std::lock_guard lock(impl_->handlersMu);
    std::erase_if(impl_->groups, [](const auto& group) { return group.second.expired(); });
  }
  return impl_->link.Unsubscribe(filters, limit);
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  return Publish(topic, payload, qos, retained, impl_->options.connectTimeout);
}

Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                       std::chrono::seconds limit) {
  return publishAwaited(topic, std::string(payload), qos, retained, limit);
}

Status Client::PublishTaken(const std::string& topic, std::string payload, int qos, bool retained) {
  return publishAwaited(topic, std::move(payload), qos, retained, impl_->options.connectTimeout);
}

Status Client::publishAwaited(const std::string& topic, std::string payload, int qos, bool retained,
                              std::chrono::seconds limit) {
  // Through the outbox, ahead of unawaited publications, in the same
  // batches.
  struct Waiter {
    std::mutex mu;
    TaskCondition done;
    std::optional<Status> result;  // guarded by mu
  };
  auto waiter = std::make_shared<Waiter>();
  const std::stop_token stopping = impl_->stopping.get_token();
  Status posted =
      impl_->post(topic, std::move(payload), qos, retained, PublishClass::kAwaited, [waiter](const Status& st) {
        std::lock_guard lock(waiter->mu);
        waiter->result = st;
        waiter->done.NotifyAll();
      });
  if (!posted) return posted;
  // A request task waits for the broker as for an answer, holding no
  // worker; under a lock tied to its thread it blocks instead. Not
  // admitted, the wait blocks too: the publication is out already.
  std::optional<TaskPool::AwaitingAnswer> awaiting;
  if (HeldThreadLocks() == 0) awaiting.emplace();
  const std::stop_callback onStop(stopping, [waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->done.NotifyAll();
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(waiter->mu);
  while (!waiter->result && !stopping.stop_requested() && std::chrono::steady_clock::now() < until)
    waiter->done.WaitUntil(lock, until);
  if (!waiter->result)
    return Error{stopping.stop_requested() ? "the client is stopped" : "timed out waiting for the broker"};
  return *waiter->result;
}

Status Client::PublishUnawaited(const std::string& topic, std::string_view payload, int qos, bool retained,
                                PublishDone done, PublishClass kind) {
  return impl_->post(topic, std::string(payload), qos, retained, kind, std::move(done));
}

Status Client::PublishAtOnce(const std::string& topic, std::string_view payload) {
  return impl_->post(topic, std::string(payload), 0, false, PublishClass::kStream, [](const Status&) {}, false);
}

Status Client::Disconnect() {
  Status st = impl_->link.Disconnect(impl_->options.connectTimeout);
  impl_->outbox.Fail("disconnected");
  return st;
}

void Client::EndReconnection() { impl_->link.EndReconnection(); }

bool Client::IsConnected() const { return impl_->link.Connected(); }

const std::string& Client::ClientId() const { return impl_->options.clientId; }

TaskPool& Client::Tasks() { return impl_->tasks; }
TaskPool& Client::IntakeTasks() { return impl_->intake; }
TaskPool& Client::ControlTasks() { return impl_->control; }

std::size_t Client::Dropped() const { return impl_->dropped.load(); }

}  // namespace core::mqtt_client
