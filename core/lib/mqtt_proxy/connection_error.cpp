/*
 * Keeps the one connection state behind a mutex; readers get a copy, which a later write cannot
 * change under them.
 */
#include "core/lib/mqtt_proxy/connection_error.h"

#include <mutex>

#include "core/lib/mqtt_proxy/mqtt_proxy.h"

namespace core::mqtt_proxy {
namespace {

std::mutex stateMu;
Status state = Error{kInProgress};  // guarded by stateMu

}  // namespace

void SetConnectionErr(Status s) {
  std::lock_guard lock(stateMu);
  state = std::move(s);
}

Status ConnectionErr() {
  std::lock_guard lock(stateMu);
  return state;
}

}  // namespace core::mqtt_proxy
