#pragma once
// Writing the connection state that ConnectionErr reads. One shared value;
// reads and writes are atomic, any thread. Its lock is a leaf.

#include "core/lib/mqtt_proxy/mqtt_proxy.h"

namespace core::mqtt_proxy {

void SetConnectionErr(Status state);

}  // namespace core::mqtt_proxy
