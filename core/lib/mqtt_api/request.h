#pragma once
// Outgoing requests of `core` to the services on the gateways ("kyv",
// "ble", "firmware", "fieldbus"), over the same request/reply pattern that
// core's own API answers:
//   local:   core_services/<request id>/req/<service>/<resource...>/<action>
//   relayed: core_services/<request id>/req/<gateway>/<service>/<resource...>/<action>
// with the reply on the same topic with "res" for "req" and progress on the
// reply topic plus "/progress". The payload is {"body": <body>}.
//
// One Request per call: it subscribes the reply topic (and the progress
// topic when the caller wants progress), publishes, and waits for the first
// reply or the time-out, which every progress message restarts; once the
// process stops (helpers::ProcessStopping) it is cancelled, and none is
// sent after. Its subscriptions are removed on every way out. Each wait for the broker
// inside a request is bounded by the request's own time-out, so a request
// never hangs while the broker is away. A new broker connection has the
// waiting requests subscribe again (RenewRequestSubscriptions).
//
// Threads: any task may send requests, many at once; the call returns when
// the request ends. While it waits for the reply, a task of the client's
// request pool gives up its slot there and, in a suspending pool, its thread
// too (TaskPool::AwaitingAnswer); when the pool has as many waits as it
// admits, the request fails at once with kTooManyWaiting. The reply and
// progress handlers run on the client's delivery and never wait. The
// caller's progress handler runs on the caller's task between its waits,
// one progress at a time and in order, all of it before the call returns.
// Lock order: a request's one mutex is a leaf; no handler runs under it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "shared/mqtt_client/client.h"
#include "core/lib/mqtt_api/message.h"
#include "core/lib/mqtt_api/progress.h"
#include "shared/result/result.h"

namespace core::mqtt_api {

// The time-out of a gateway-service request that names no other.
inline constexpr int DefaultTimeoutSeconds = 15;
// Progress messages that may wait for the caller's handler.
inline constexpr std::size_t kProgressQueue = 10;

inline constexpr const char* kRequestTimedOut = "request timed out";
inline constexpr const char* kRequestCancelled = "request cancelled";
inline constexpr const char* kTooManyWaiting = "too many requests wait for gateways";

using ProgressHandler = std::function<void(const Progress&)>;

// The reply of a request as far as one came, and what failed: nothing for a
// reply "ok"; the MqttError text for another status (the reply is kept);
// the transport's or time-out's error (with an empty message) otherwise.
struct Answer {
  Message message;
  Status error;
};

// While one lives, the requests its task (or thread, outside a task pool)
// sends also end (with kRequestCancelled) once `stop` is requested, as they
// do at the process's stop: for work that is called off as a whole, like a
// press mode's switching. Scopes nest; each lives on the stack of the task
// that made it and stays with that task across its waits (a TaskLocal):
// another task on the same worker meanwhile is outside it.
class CancelScope {
 public:
  explicit CancelScope(std::stop_token stop);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  // The innermost scope's token of this thread; none outside every scope.
  static std::stop_token Current();

 private:
  std::stop_token stop_;
  CancelScope* outer_;
};

// One outgoing request on `client`; made for one Send and not reused.
// `client` must outlive the request. Cancel may be called from any thread.
class Request {
 public:
  // `onProgress` empty: the progress topic is not subscribed.
  Request(mqtt_client::Client& client, std::string requestTopic, std::string responseTopic, std::string payload,
          int timeoutSeconds, ProgressHandler onProgress = {});
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The reply's payload (empty when none came) and what ended the request:
  // nothing for a reply, kRequestTimedOut, kRequestCancelled (also at the
  // process's stop) or the broker's error.
  struct Response {
    std::string payload;
    Status error;
  };
  Response Send();
  // Ends a running request with kRequestCancelled; the first reply or
  // cancel decides.
  void Cancel();
  // Restarts the time-out at its full length.
  void ResetTimeout();

  // Shared with the handlers the client holds and the list of waiting requests.
  struct State;

 private:
  mqtt_client::Client& client_;
  std::shared_ptr<State> state_;
};

// After a new broker connection, which dropped every subscription at the
// broker: each request still waiting subscribes its reply (and progress)
// topic again from its own thread, so a reply sent after the connection
// still arrives. Called by SetClient; returns at once.
void RenewRequestSubscriptions();

// A request to a service of the local gateway, on the shared client.
Answer RequestWithTimeout(const std::string& service, const std::string& resource, const std::string& action,
                          const Json& body, int timeoutSeconds, ProgressHandler onProgress = {});
// The same request carried by the gateway `gateway`.
Answer CloudRequestWithTimeout(const std::string& gateway, const std::string& service, const std::string& resource,
                               const std::string& action, const Json& body, int timeoutSeconds,
                               ProgressHandler onProgress = {});

}  // namespace core::mqtt_api
