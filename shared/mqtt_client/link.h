#pragma once
// The MQTT 3.1.1 session with the broker, on one thread that does all of its
// socket work: at each turn it takes the publications due (Events::serve),
// writes them with what else is queued in one go (many publications per
// system call), reads acknowledgements and messages in bulk, keeps the
// connection alive and reconnects with growing pauses after a loss. Wake
// asks for a turn; wake-ups asked for during a turn cost one. While traffic
// is steady the thread ticks: it reads the socket and takes a turn once per
// millisecond instead of at each packet or post, and a Nudge (a turn soon,
// not at once) costs nothing then.
//
// While Events::full says so, the link hands on no further message: it
// stops at the next PUBLISH and reads the socket no further, so that the
// broker and TCP hold the rest; what comes ahead of it (answers, pings) is
// still handled. A Wake after room was made lets it go on. Pings still go
// out meanwhile, and their answers, which may wait behind the held message,
// are awaited only while the link reads.
//
// Each publication handed to Append completes through Events::published:
// QoS 0 once written, QoS 1 at PUBACK, QoS 2 at PUBCOMP; never after a
// loss (whoever owns the ids fails them at Events::lost) or after Stop.
//
// Threads: the link owns its thread, started by Start and joined by Stop
// (also run by the destructor, never on the link's thread). The events run
// on the link's thread, one at a time; they must not wait for the link
// (Subscribe, Unsubscribe or Disconnect); Append only from Events::serve.
// Wake, Subscribe, Unsubscribe, Disconnect and EndReconnection may be called
// from any other thread.
// Lock: one mutex, a leaf, never held while an event runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/mqtt_client/broker_address.h"
#include "shared/mqtt_client/client.h"
#include "shared/mqtt_client/stream.h"
#include "shared/result/result.h"

namespace core::mqtt_client {

class Link {
 public:
  struct Events {
    std::function<void(Delivery&&)> message{};
    std::function<bool()> full{};   // set and true: hold the next message back (see above)
    std::function<void()> serve{};  // at each turn while connected: the time to Append
    std::function<void(std::uintptr_t id, const Status&)> published{};
    std::function<void()> connected{};  // after each connection, the first included
    std::function<void(const std::string& cause)> lost{};
  };

  Link(const ClientOptions& options, Events events);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Makes the first connection on the calling thread (no retry), then starts
  // the link's thread.
  Status Start();
  // Writes a publication with this turn's; an error (too long, no packet
  // identifier free) means no completion will come. While an `awaited` one
  // is unacknowledged the thread reads the socket at once, not per tick.
  // From Events::serve only.
  Status Append(std::string_view topic, std::string_view payload, int qos, bool retained, bool awaited,
                std::uintptr_t id);
  // A turn of the link's thread at once.
  void Wake();
  // A turn within a tick: a Wake unless the thread is ticking anyway.
  void Nudge();
  // Each waits for the broker's answer at most `limit`. The filters go in
  // one SUBSCRIBE: one answer, ahead of their retained messages.
  Status Subscribe(const std::vector<std::string>& filters, int qos, std::chrono::seconds limit);
  Status Unsubscribe(const std::vector<std::string>& filters, std::chrono::seconds limit);
  // Sends DISCONNECT, closes the connection once the broker has closed its
  // side (1 s at most, so what was written last still arrives) and ends
  // reconnection.
  Status Disconnect(std::chrono::seconds limit);
  // The connection stays up, but once lost it is not made again: the link
  // closes as after Disconnect.
  void EndReconnection();
  void Stop();
  bool Connected() const;

 private:
  struct Answer;  // a SUBACK or UNSUBACK awaited by a caller
  struct Inflight {
    std::uintptr_t publication = 0;   // set: a QoS 1 or 2 publication
    std::shared_ptr<Answer> answer{};  // set: a subscription change
    bool awaited = false;              // somebody waits for the answer
  };
  enum class Phase { kUp, kDown, kClosing, kClosed, kStopped };

  Status connect(const GiveUp& giveUp);
  // Sends CONNECT and reads CONNACK before `deadline`.
  Status handshake(Stream& stream, Deadline deadline, const GiveUp& giveUp);
  void run();
  // Starts a turn: whether the connection is up to take publications.
  bool beginTurn();
  // Serves the connection until it breaks (the cause) or the link closes (empty).
  std::string serve();
  // Waits at most `limit` for a Wake.
  void awaitWake(std::chrono::microseconds limit);
  // Waits a second at most for a Wake while a message is held back,
  // writing meanwhile what is left to write.
  std::string awaitRoom();
  bool full() const;
  // Moves what callers queued behind what is being written.
  void takeQueued();
  std::string flush();
  std::string readAvailable();
  // Handles the whole packets at the front of in_ and drops them from it.
  std::string handleRead();
  void complete(std::uint16_t packetId, const Status& st);
  std::string keepAlive();
  void lose(const std::string& cause);
  bool pauseBeforeReconnect(std::chrono::seconds pause);
  Result<std::uint16_t> reserveId(Inflight entry);  // under mu_
  void dropInflight(std::unordered_map<std::uint16_t, Inflight>::iterator it);  // under mu_
  bool answerAwaited() const;
  // Sends the packet `encode` makes under a fresh identifier and waits for
  // the answer to it.
  Status await(const std::function<Result<std::string>(std::uint16_t id)>& encode, std::chrono::seconds limit);

  const ClientOptions& options_;
  const Events events_;
  BrokerAddress address_{};
  const std::chrono::seconds pingTimeout_;
  int wakeFd_ = -1;

  // The link thread's own.
  std::unique_ptr<Stream> stream_;
  std::string out_;                         // bytes being written
  std::size_t outPos_ = 0;                  // of out_, written already
  std::vector<std::uintptr_t> outQos0_;     // QoS 0 publications in out_
  std::string in_;                          // bytes read, not yet handled
  bool held_ = false;                       // in_ begins with a message held back (see above)
  std::unique_ptr<char[]> readChunk_;       // what one read asks for
  std::unordered_set<std::uint16_t> awaitingRelease_;  // incoming QoS 2 ids before PUBREL
  std::chrono::steady_clock::time_point lastWrite_{}, lastRead_{};
  std::chrono::steady_clock::duration readGap_{std::chrono::hours(1)};  // before the last turn's bytes
  std::optional<std::chrono::steady_clock::time_point> pingSent_{};

  mutable std::mutex mu_;
  std::condition_variable changed_;                      // phase_, answers
  Phase phase_ = Phase::kDown;                           // guarded by mu_
  bool reconnect_ = true;                                // guarded by mu_
  std::string queued_;                                   // guarded by mu_
  bool woken_ = false;                                   // guarded by mu_: a wake is on its way
  // Set while the thread ticks: it takes a turn within a tick unasked. It
  // clears it before sleeping longer and then takes one more turn, for a
  // Nudge that counted on the tick.
  std::atomic<bool> ticking_{false};
  std::unordered_map<std::uint16_t, Inflight> inflight_;  // guarded by mu_
  std::size_t awaitedInflight_ = 0;                      // guarded by mu_: of inflight_, awaited
  std::uint16_t lastId_ = 0;                             // guarded by mu_

  std::thread thread_;
};

}  // namespace core::mqtt_client
