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
// at most `MqttProxy_MaxConnectionsPerAddress` of them from one peer address;
// a connection over either cap is closed at once.
// Locks: mu_ guards the connection table and the per-address counts; it is a leaf, never held while a
// connection runs or is joined.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/result/result.h"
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
    std::thread task;
  };

  server_t(int listenFd, int port, const config::MqttProxyConfig_t& config, ProxyCallBack_i& engine,
           connectionOptions_t options);
  void acceptLoop();
  // `address` without the port is what the per-address cap counts; `remote`
  // adds the port, for the log.
  void startConnection(int fd, const std::string& address, const std::string& remote);
  void joinFinished();

  const int listenFd_;
  const int port_;
  const std::uint32_t maxConnections_;
  const std::uint32_t maxPerAddress_;
  ProxyCallBack_i& engine_;
  const connectionOptions_t options_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, running_t> running_;
  std::vector<std::uint64_t> finished_;
  std::map<std::string, std::uint32_t> perAddress_;  // connections not yet finished
  std::thread acceptTask_;
};

}  // namespace vellit::mqttProxy
