#pragma once
// A stand-in of the Docker engine's API on a unix socket, for tests: it
// records every HTTP request and answers as the engine does for the calls
// core makes (image load, container create, start, restart, kill, list),
// or as the test scripts it.
//
// Test code only. The object owns its socket and the thread that serves
// it (one connection at a time); the destructor stops the thread and
// removes the socket. All members may be called from any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lib/http/testing/http_exchange.h"
#include "shared/result/result.h"

namespace core::docker::test {

// The HTTP exchange is the test HTTP server's; the names stay the engine's.
using EngineReply = http::test::StandInReply;
using EngineRequest = http::test::StandInRequest;

class DockerStandIn {
 public:
  // Listens on a new socket in a folder of its own.
  static Result<std::unique_ptr<DockerStandIn>> Start();
  ~DockerStandIn();
  DockerStandIn(const DockerStandIn&) = delete;
  DockerStandIn& operator=(const DockerStandIn&) = delete;

  std::string SocketPath() const;
  // Answers `method` on `target` (path and query, exactly) with `reply`.
  void On(const std::string& method, const std::string& target, EngineReply reply);
  // Runs `effect` on the serving thread each time `method` on `target`
  // comes in, before the answer: what the container would do on the host.
  void Then(const std::string& method, const std::string& target, std::function<void()> effect);
  std::vector<EngineRequest> Requests();

 private:
  DockerStandIn() = default;
  void serve();
  void handle(int connection);
  EngineReply replyTo(const EngineRequest& request);

  std::filesystem::path dir_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, EngineReply> scripted_;  // guarded by mu_
  std::vector<EngineRequest> requests_;                                  // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::function<void()>> effects_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace core::docker::test
