#pragma once
// What MQTT tests share: unique names, a message inbox, a connected client,
// and a mosquitto of the test's own that it may stop and restart.
//
// Test code only. Inbox is safe from any thread; OwnBroker belongs to the
// test's thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/mqtt_client/client.h"

namespace core::test {

// "<prefix>-<pid>-<counter>": topics and client ids that no other test
// program on the same broker uses.
std::string UniqueName(const std::string& prefix);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, never one
// this process was given before.
int FreePort();

// A loopback listener that takes TCP connections and never answers them:
// a broker that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Address() const;  // "tcp://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Inbox {
 public:
  // A handler that stores each message here. The inbox must outlive the
  // clients it is subscribed on: a message may come until a client ends.
  mqtt_client::MessageHandler Handler();
  void Add(const mqtt_client::Delivery& d);
  // True once at least `n` messages are in.
  bool WaitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<mqtt_client::Delivery> Items();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<mqtt_client::Delivery> items_;
};

// Connects a plain client (no handlers) or fails the calling test; an empty
// username logs in anonymously. Its tasks run on fibers whose waits suspend,
// as those of core's own client do, so services tested on it wait as in
// core; `maxTasks` workers run them. `source`: the local IP address it
// connects from, to play a client on another host (127.0.0.2 and up).
std::unique_ptr<mqtt_client::Client> ConnectClient(const std::string& address, const std::string& id,
                                                   const std::string& username = {},
                                                   const std::string& password = {},
                                                   std::size_t maxTasks = mqtt_client::ClientOptions{}.maxTasks,
                                                   const std::string& source = {});

// The retained payload of each of `topics` that has one, as a fresh client
// of the broker at `address` receives them (logged in as `username`, which
// must be allowed a marker topic under "test/" of its own). The broker
// sends retained messages in subscription order, so a retained marker
// subscribed last ends the wait (and is cleared).
std::map<std::string, std::string> RetainedOn(const std::string& address, const std::vector<std::string>& topics,
                                              const std::string& username = {}, const std::string& password = {});

// Configuration lines for OwnBroker under which anonymous clients may do
// anything but subscribe to filters matching one of `patterns`, which the
// broker refuses in its answer. mosquitto's plain ACL file never refuses a
// subscription (it only withholds messages), so this takes the dynamic
// security plugin; nullopt when that plugin is not installed. Its file is
// written into `dir`, which must outlive the broker.
std::optional<std::string> RefusingSubscriptions(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& patterns);

// mosquitto listening on a free loopback port, anonymous access.
class OwnBroker {
 public:
  OwnBroker();  // anonymous clients welcome
  // With these lines appended to its configuration; they say who may connect
  // (allow_anonymous, password and ACL files, plugins).
  explicit OwnBroker(const std::string& extraConfig);
  ~OwnBroker();
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  // Starts it (on the same port each time) and waits until it listens.
  bool Start();
  // Ends it and waits for the process.
  void Stop();
  // Freezes it (SIGSTOP) and thaws it again: connections stay open but
  // nothing is answered meanwhile, a broker that hangs.
  void Pause();
  void Resume();
  // SIGHUP: it rereads its configuration and the files it names.
  void Reload();
  std::string Address() const;
  std::string Log() const;
  // The running broker's process id; -1 while it is stopped.
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace core::test
