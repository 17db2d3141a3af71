#pragma once
// One MQTT connection with a handler per topic filter, on a session of our
// own (link.h) over the shared MQTT 3.1.1 codec.
//
// What it guarantees:
// - Each topic filter has one handler; subscribing a filter again replaces
//   it. Every handler whose filter matches an incoming message gets it (the
//   broker sends one copy for overlapping subscriptions). Messages matching
//   no filter go to `unmatched` when it is set (on the network thread, like
//   a direct handler), else are dropped.
// - Each filter's handler gets its messages one at a time, in arrival order.
//   Filters subscribed in one delivery group share that order: the group's
//   handlers get the group's messages one at a time, in arrival order. Other
//   filters and groups are delivered side by side, so a handler may block,
//   for example make a request and wait for its reply on another filter,
//   without stalling any other filter's delivery. Long work still belongs in
//   the task pools: a blocked handler holds up its own filter (or group).
// - At most `maxQueued` messages, of at most `maxQueuedBytes` (topics and
//   payloads), wait per filter (or group); beyond that new ones are dropped
//   and counted in Dropped(). With `holdWhenFull` nothing is dropped: once a
//   queue is at its bounds, the network thread takes no further message
//   from the connection until the queue has room again, so the broker and
//   TCP hold the rest (answers ahead of the held message still come). Every
//   filter's delivery waits meanwhile, and a queue holds at most the one
//   message beyond its bounds that filled it.
// - A filter subscribed with SubscribeDirect has its handler called on the
//   network thread itself, in arrival order, with the message to keep: no
//   queue, no thread hop. Such a handler must only hand the message on (to a
//   bounded queue of its own) or answer it with PublishAtOnce; it must never
//   wait, publish otherwise or subscribe.
// - The connected and connection-lost handlers run on the client's event
//   thread, one after the other in the order the events happened; they may
//   wait for subscriptions and publications.
// - Subscribe, Unsubscribe and Publish wait for completion and may be
//   called from any thread, the handlers' threads included. The network
//   thread runs no user code but direct handlers, so no wait can stall it.
// - Publish and PublishUnawaited queue the publication for the network
//   thread, which takes all that are due at each turn (see outbox.h) and
//   writes them in one system call: Publish then waits for the
//   broker, PublishUnawaited does not (for streams whose callers must not
//   block per message). Each class keeps its own order; awaited
//   publications go ahead of unawaited streams, and those ahead of unawaited
//   bulk, so a burst of bulk never holds a reply or a stream back. At most
//   `maxUnawaited` of each class wait; beyond that the
//   call waits (up to the connect time-out) for room, so a slow broker slows
//   the caller instead of growing memory. An unawaited publication's `done`
//   runs once, on the network thread (a lost connection fails every queued
//   and outstanding one) or on the thread calling Disconnect; it must only
//   count or log, never
//   wait, publish or subscribe. Once the client is stopped no `done` starts,
//   and a Publish still waiting for the broker ends with an error as the
//   stop begins.
//
// Ownership and threads: the Client owns the link (its network thread), the delivery
// workers, the event thread, the outbox and the three task
// pools (requests, intake, control), each a bounded share of its own so
// that a flood of one kind of work does not hold up the others. The destructor stops all of them
// (running handlers and tasks finish, queued ones are dropped) and must not
// run on any of them. Everything captured by handlers and tasks must outlive
// the Client or be owned by what is captured.
// Lock order: the handler table's mutex before a delivery queue's mutex;
// both are leaves towards everything else, as are the
// outbox's and the link's; no lock is held while a handler or a `done` runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mqtt_client/outbox.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/result/result.h"

namespace core::mqtt_client {

struct Delivery {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retained = false;
};

// TLS towards the broker; the files are PEM and must stay readable while the
// client lives (each reconnection reads them again).
struct TLSOptions {
  std::string trustStore{};  // authorities the broker's certificate must chain to; empty: the system's
  std::string keyStore{};    // client certificate (chain); empty: none
  std::string privateKey{};  // its key, encrypted under privateKeyPassword when that is set
  std::string privateKeyPassword{};
};

// What the broker publishes for this client when its connection ends
// without Disconnect: lost, killed or taken over by another with its id.
struct LastWill {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retained = false;
};

struct ClientOptions {
  std::string address{};  // "tcp://host:port"; TLS under "tcps://", "ssl://" or with tls set
  // Set: the local IP address the connection comes from (a test or a bench
  // playing clients on several hosts); empty: the system's choice.
  std::string sourceAddress{};
  std::string clientId{};
  std::string username{};  // empty: anonymous
  std::string password{};
  std::chrono::seconds keepAlive{30};
  // A PINGREQ unanswered this long counts as a lost connection; zero: keepAlive.
  std::chrono::seconds pingTimeout{0};
  std::chrono::seconds connectTimeout{30};
  // Automatic reconnection waits start here and double up to the maximum.
  std::chrono::seconds minReconnect{1};
  std::chrono::seconds maxReconnect{600};
  std::size_t maxTasks = 64;          // workers of Tasks()
  std::size_t maxQueuedTasks = 4096;  // tasks waiting in Tasks()
  std::size_t maxTasksPerKey = 4;     // tasks of one key (asker) running at once in Tasks()
  // kSuspend: a task of Tasks() awaiting an answer holds no thread (see task_pool.h).
  TaskPool::Waits taskWaits = TaskPool::Waits::kBlock;
  std::size_t maxIntakeTasks = 64;    // workers of IntakeTasks()
  std::size_t maxControlTasks = 16;   // workers of ControlTasks()
  std::size_t maxQueued = 65536;          // messages waiting per filter or group
  std::size_t maxQueuedBytes = 64 << 20;  // their topics' and payloads' bytes
  bool holdWhenFull = false;              // a full queue holds reading back instead of dropping (see above)
  std::size_t maxUnawaited = 16384;   // publications waiting for the network thread, per kind
  // Asked about ten times a second while the first connection is awaited;
  // true gives the connection up.
  std::function<bool()> giveUp{};
  // Set: the connection is TLS, the broker's certificate and host name checked.
  std::optional<TLSOptions> tls{};
  // Messages no filter matches (see above); it must not wait, publish or subscribe.
  std::function<void(const Delivery&)> unmatched{};
  // Set: sent with every connection.
  std::optional<LastWill> will{};
};

class Client;
using MessageHandler = std::function<void(Client&, const Delivery&)>;
using DirectHandler = std::function<void(Client&, Delivery&&)>;
using ConnectedHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const std::string& cause)>;

class Client {
 public:
  // Connects once (MQTT 3.1.1, clean session) and waits for
  // the outcome; no retry when it fails (a failed TLS handshake's error says
  // what TLS refused). Once connected, the client reconnects by itself and
  // calls `connected` after every connection, the first included;
  // subscriptions are not resumed.
  static Result<std::unique_ptr<Client>> Connect(ClientOptions options, ConnectedHandler connected,
                                                 ConnectionLostHandler lost);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Installs `handler` for `filter` (replacing any earlier one), then
  // subscribes at the broker. On failure the handler is removed again.
  // Filters with the same non-empty `group` are delivered in one order.
  Status Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group = {});
  // Several filters in one SUBSCRIBE, one handler, one delivery order
  // (`group`'s, or their own when it is empty): the broker answers once,
  // ahead of the retained messages of all of them, so none of them sees a
  // live message before the others' retained ones.
  Status SubscribeAll(const std::vector<std::string>& filters, int qos, MessageHandler handler,
                      const std::string& group);
  // Same as Subscribe, with the handler called on the network thread (see above).
  Status SubscribeDirect(const std::string& filter, int qos, DirectHandler handler);
  // Removes the handlers and unsubscribes the filters at the broker.
  Status Unsubscribe(const std::vector<std::string>& filters);
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  // The same, each waiting at most `limit` for the broker (rather than the
  // connect time-out): for callers with a deadline of their own.
  Status Subscribe(const std::string& filter, int qos, MessageHandler handler, std::chrono::seconds limit);
  Status Subscribe(const std::string& filter, int qos, MessageHandler handler, const std::string& group,
                   std::chrono::seconds limit);
  Status Unsubscribe(const std::vector<std::string>& filters, std::chrono::seconds limit);
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                 std::chrono::seconds limit);
  // Publish, taking `payload` over instead of copying it (a picture's
  // megabytes).
  Status PublishTaken(const std::string& topic, std::string payload, int qos, bool retained);
  // See above; an error here means `done` will not run. `kind` is kStream
  // or kBulk (see outbox.h).
  Status PublishUnawaited(const std::string& topic, std::string_view payload, int qos, bool retained,
                          PublishDone done, PublishClass kind = PublishClass::kBulk);
  // An unawaited stream publication that never waits for room: an error at
  // once when its class is full. For direct handlers (a refusal's answer).
  Status PublishAtOnce(const std::string& topic, std::string_view payload);

  // Sends DISCONNECT at once and ends automatic reconnection; the
  // destructor without it just drops the connection.
  Status Disconnect();
  // Ends automatic reconnection but keeps the connection: once it is lost
  // (`lost` still runs), the client stays disconnected, as after Disconnect.
  // For a process that stops while another may take its client id over.
  void EndReconnection();

  bool IsConnected() const;
  const std::string& ClientId() const;

  // Bounded pools for work that handlers hand on: requests (keyed by who
  // asks, so one asker's flood does not hold up the others), the intake of
  // device data, and control work (connect steps, triggers).
  TaskPool& Tasks();
  TaskPool& IntakeTasks();
  TaskPool& ControlTasks();

  // Messages dropped because their filter's queue was full.
  std::size_t Dropped() const;

 private:
  struct Impl;
  Status publishAwaited(const std::string& topic, std::string payload, int qos, bool retained,
                        std::chrono::seconds limit);
  explicit Client(std::unique_ptr<Impl> impl);
  Status subscribeWithin(const std::vector<std::string>& filters, int qos, MessageHandler handler,
                         const std::string& group, std::chrono::seconds limit);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::mqtt_client
