#pragma once
// What the start-up knows of an API service: its client, and how to
// subscribe (Register) and unsubscribe (Deregister) its request topics.
//
// Services are built anew at every broker connection, held by shared_ptr,
// and kept alive afterwards only by the client's handlers of their topics.

#include "shared/mqtt_client/client.h"

namespace core::services {

class MQTTServiceMethods {
 public:
  virtual ~MQTTServiceMethods() = default;
  virtual mqtt_client::Client& Client() = 0;
  virtual void Deregister() = 0;
  virtual void Register() = 0;
};

// Registers the service, then logs INFO "<type name> started".
void Start(MQTTServiceMethods& service);

}  // namespace core::services
