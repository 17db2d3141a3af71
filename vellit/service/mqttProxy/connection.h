#pragma once
// One coupler's TCP connection: admission by its CONNECT, the
// acknowledgements, and the hand-over of its messages to its session.
//
// Threads: Run is the connection's own task (started by the server); it owns
// the socket and closes it when Run ends. SendPublish and Close may be called
// from any thread, also after Run has ended (they then fail or do nothing).
// Locks: writeMu_ serialises writes and is taken before fdMu_, which guards
// the socket's lifetime; Close takes only fdMu_, so it never waits behind a
// slow write. No lock is held while the engine or the session is called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/mqtt_codec/packet.h"
#include "vellit/service/mqttProxy/interfaces.h"

namespace vellit::mqttProxy {

struct connectionOptions_t {
  // From accept to a whole CONNECT: short, as a socket that sends nothing holds a slot.
  std::chrono::milliseconds connectDeadline{3000};
  std::chrono::milliseconds writeTimeout{10000};     // per packet sent
};

class myMqttConnection_t : public Publisher, public std::enable_shared_from_this<myMqttConnection_t> {
 public:
  // `mayStay` is asked once, on the connection's task, when a valid CONNECT
  // has come in: false when the server has no room for it, which the
  // coupler is told as "server unavailable".
  myMqttConnection_t(int fd, std::string remote, connectionOptions_t options, std::function<bool()> mayStay);
  ~myMqttConnection_t() override;
  myMqttConnection_t(const myMqttConnection_t&) = delete;
  myMqttConnection_t& operator=(const myMqttConnection_t&) = delete;

  // Serves the connection until it ends; closes the session, then the socket.
  void Run(ProxyCallBack_i& engine);

  core::Status Close() override;
  core::Status SendPublish(const std::string& topic, const std::string& payload) override;

  // Until its first packet is read whole, the server may close a connection
  // to make room for a newer one: Evict does so and returns true then; once
  // that packet is read it does nothing and returns false. Any thread.
  bool Evict();
  bool AwaitingConnect() const { return handshake_ == handshake_t::awaiting; }
  // Awaiting its CONNECT and not a byte of it received: a socket that has
  // made no progress at all. Any thread; takes fdMu_.
  bool SentNothing();

 private:
  // Admits the coupler and gives its keep-alive; nullopt when the connection
  // is to end.
  std::optional<std::uint16_t> admit(ProxyCallBack_i& engine, class packetReader_t& reader);
  // Serves packets after admission until the connection is to end.
  void serve(ProxyCallBack_i& engine, class packetReader_t& reader, std::uint16_t keepAliveSeconds);
  core::Status send(const std::string& packet);
  void closeSocket();

  enum class handshake_t { awaiting, read, evicted };

  const std::string remote_;
  std::atomic<handshake_t> handshake_{handshake_t::awaiting};
  const connectionOptions_t options_;
  const std::function<bool()> mayStay_;
  std::string clientId_;  // written by Run before any other thread sees the connection as a publisher
  std::shared_ptr<Session_i> session_;
  std::mutex writeMu_;
  std::mutex fdMu_;
  int fd_;
};

}  // namespace vellit::mqttProxy
