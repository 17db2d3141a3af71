#pragma once
// The registered coupler sessions by coupler id. An entry without a session
// counts as none.
//
// Threads: any. Lock: the map's mutex, taken before a session's mutex; no
// session operation that waits runs under it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellit {

class busCouplerSession_t;

class busCouplers_t {
 public:
  // Registers `session` (complete: its channels exist) and returns the one it replaced.
  std::shared_ptr<busCouplerSession_t> doRegisterSession(const std::shared_ptr<busCouplerSession_t>& session);
  // Clears the entry when it still holds `session`.
  void doUnregisterSession(const busCouplerSession_t& session);
  std::shared_ptr<busCouplerSession_t> getSession(const std::string& couplerId) const;
  void onCloudMqttConnected();
  std::vector<std::string> Keys() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<busCouplerSession_t>> sessions_;
};

}  // namespace vellit
