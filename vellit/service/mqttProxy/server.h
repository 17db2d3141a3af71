#pragma once
// The MQTT 3.1.1 server for field-bus couplers over plain TCP: no broker,
// it routes nothing between clients. Each connection is one coupler,
// admitted by the engine's check of its client identifier; see connection.h.
//
// Threads: the server owns its accept task and one task per connection.
// Stop (also run by the destructor) closes the listener and every connection
// and joins all tasks; the engine must outlive the server. Start and Stop
// from one thread; Port from any.
// Admission: at most `MqttProxy_MaxConnections` connections at once, and
// `MqttProxy_MaxConnectionsPerAddress` from one peer address that have not
// sent their CONNECT yet. A new connection past that share closes the
// oldest of its own address that has sent nothing within a third of the
// connect deadline (a coupler sends its CONNECT at once); one whose CONNECT
// is coming in is never closed for a newer one of its address (its connect
// deadline bounds it), and the new one comes in beside it while the total
// has room. Past the total, a connection never gives way to one that has
// made less progress (the rule of shared/room/room_rule.h): a new one
// closes one silent for that third, else comes in on trial (up to half the
// total more) and, once its CONNECT has come in, closes one still without
// CONNECT (the least advanced, of the address holding the most, oldest
// first; one not heard from yet within that third last) or is answered
// "server unavailable" where it comes first itself. A connection that has
// sent its CONNECT is never closed for another. With none that could give
// way, the new one is closed at once.
// Connections so closed that have not ended yet count against twice the total:
// past it, the accept task waits up to a second for one to end before it
// refuses, so that a flood of reopened sockets slows itself down rather than
// keeping an honest coupler out.
// Locks: mu_ guards the connection table; it is a leaf, never held while a
// connection runs or is joined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/result/result.h"
#include "shared/room/room_rule.h"
#include "vellit/service/config/config.h"
#include "vellit/service/mqttProxy/connection.h"
#include "vellit/service/mqttProxy/interfaces.h"

namespace vellit::mqttProxy {

class server_t {
 public:
  // Listens on `MqttProxy_ListenAddress` ("host:port"; an empty host or
  // 0.0.0.0 means every address) and starts accepting.
  static core::Result<std::unique_ptr<server_t>> Start(const config::MqttProxyConfig_t& config,
                                                       ProxyCallBack_i& engine, connectionOptions_t options = {});
  ~server_t();
  server_t(const server_t&) = delete;
  server_t& operator=(const server_t&) = delete;

  void Stop();
  int Port() const { return port_; }

 private:
  struct running_t {
    std::shared_ptr<myMqttConnection_t> connection;
    std::string address;
    std::string remote;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    bool onTrial = false;   // let in past the total, judged at its CONNECT
    bool evicted = false;   // closed to make room, not ended yet
    bool finished = false;  // Run has ended; the task is to be joined
    std::thread task;
  };

  server_t(int listenFd, int port, const config::MqttProxyConfig_t& config, ProxyCallBack_i& engine,
           connectionOptions_t options);
  void acceptLoop();
  // `address` without the port is what the per-address cap counts; `remote`
  // adds the port, for the log.
  void startConnection(int fd, const std::string& address, const std::string& remote);
  enum class admission_t { kAdmit, kOnTrial, kRefuse, kAwaitEnding };
  // How far a connection without CONNECT got: silent for a third of the
  // connect deadline, not heard from yet, part of its CONNECT in; and a
  // connection whose CONNECT has come in, as a newcomer.
  enum class progress_t { kSilent, kFresh, kConnectStarted, kConnectRead };
  using candidate_t = shared::room::Candidate<progress_t>;
  using rule_t = shared::room::Rule<progress_t, progress_t::kFresh>;
  // The connections running, and those without CONNECT that may give way.
  struct room_t {
    std::size_t live = 0;
    std::size_t ending = 0;
    std::size_t onTrial = 0;
    std::vector<candidate_t> candidates;
    std::vector<running_t*> running;  // candidates[i]'s
  };
  // Under mu_.
  room_t gatherRoom();
  // Under mu_: closes the candidate `choose` names for `remote`, the next
  // where one's CONNECT came in meanwhile; false when it names none.
  template <class Choose>
  bool evict(room_t& room, Choose choose, const std::string& remote);
  // Under mu_: whether a new connection from `address` may run, or on trial,
  // after closing one that has not sent its CONNECT where the caps ask for
  // it, or whether closing one waits for those already closed to end (only
  // if `mayWait`; otherwise it is refused and logged).
  admission_t makeRoom(const std::string& address, const std::string& remote, bool mayWait);
  // On the task of connection `id`, once its CONNECT has come in: whether
  // it stays, after closing one that gives way to it if it came in on trial.
  bool mayStay(std::uint64_t id);
  void joinFinished();

  const int listenFd_;
  const int port_;
  const std::uint32_t maxConnections_;
  const std::uint32_t maxPerAddress_;
  ProxyCallBack_i& engine_;
  const connectionOptions_t options_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable ended_;  // a connection's task has ended, or Stop began
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, running_t> running_;
  std::vector<std::uint64_t> finished_;
  std::thread acceptTask_;
};

}  // namespace vellit::mqttProxy
