#pragma once
// The seams between the coupler server, the coupler sessions and the engine.

#include <memory>
#include <string>

#include "shared/result/result.h"

namespace vellit::mqttProxy {

// One coupler connection, as a session sees it. Implemented by the server's
// connection; it stays a valid object as long as anyone holds it, and once
// the connection has ended every call fails harmlessly.
// Threads: any; writes are serialised, so packets never interleave.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Ends the connection; its reading task then closes the session.
  virtual core::Status Close() = 0;
  // PUBLISH with QoS 0. A failure has closed the connection.
  virtual core::Status SendPublish(const std::string& topic, const std::string& payload) = 0;
};

// A coupler session. Called by its connection's task only: OnPublish for
// each PUBLISH, then CloseSession once when the connection ends.
class Session_i {
 public:
  virtual ~Session_i() = default;
  virtual void CloseSession() = 0;
  virtual void OnPublish(const std::string& topic, const std::string& payload) = 0;
};

// What the server asks of the engine. Called from the connection tasks,
// several at once; each call may take seconds.
class ProxyCallBack_i {
 public:
  virtual ~ProxyCallBack_i() = default;
  // true: admitted; false: refused; an error: the check got no answer.
  virtual core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) = 0;
  // At the connection's first SUBSCRIBE; the session lasts for the rest of
  // the connection. May return null (no session: PUBLISH is dropped).
  virtual std::shared_ptr<Session_i> CreateSession(const std::string& couplerId,
                                                   std::shared_ptr<Publisher> publisher) = 0;
};

}  // namespace vellit::mqttProxy
