/*
 * Maps coupler ids to sessions under one mutex. Ending a session clears its pointer but leaves the
 * id in the map, so lookups and loops treat a null pointer like a missing entry.
 */
#include "vellit/service/bus_couplers.h"

#include "vellit/service/bus_coupler_session.h"

namespace vellit {

std::shared_ptr<busCouplerSession_t> busCouplers_t::doRegisterSession(
    const std::shared_ptr<busCouplerSession_t>& session) {
  std::lock_guard lock(mu_);
  // For a new id, operator[] first creates a null entry, so null comes back and there is nothing
  // to take over.
  return std::exchange(sessions_[session->id], session);
}

void busCouplers_t::doUnregisterSession(const busCouplerSession_t& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session.id);
  // Compares addresses, not ids: a session that was replaced may unregister late and must not
  // clear its successor's entry.
  if (it != sessions_.end() && it->second.get() == &session) it->second.reset();
}

std::shared_ptr<busCouplerSession_t> busCouplers_t::getSession(const std::string& couplerId) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(couplerId);
  return it == sessions_.end() ? nullptr : it->second;
}

void busCouplers_t::onCloudMqttConnected() {
  std::lock_guard lock(mu_);
  for (const auto& [id, session] : sessions_) {
    if (session) session->onCloudMqttConnected();
  }
}

std::vector<std::string> busCouplers_t::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [id, session] : sessions_) {
    if (session) keys.push_back(id);
  }
  return keys;
}

}  // namespace vellit
