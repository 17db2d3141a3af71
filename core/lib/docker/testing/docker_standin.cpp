/*
 * Answers HTTP requests on a unix socket from a thread of its own, with scripted replies or
 * built-in defaults. Start listens before it launches that thread, so a client can connect as soon
 * as Start returns. For each connection, handle reads a request, replyTo records it and picks the
 * reply, and handle writes it back. Scripts, effects and records are shared with the test's thread
 * under one mutex.
 */
#include "core/lib/docker/testing/docker_standin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace core::docker::test {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How the engine answers the calls core makes when all goes well.
EngineReply engineDefault(const EngineRequest& r) {
  // The defaults go by the path without its query, so "/containers/x/kill?signal=SIGHUP" still
  // ends in "/kill".
  const std::string path = r.Path();
  if (r.method == "POST" && path == "/images/load") return {200, R"({"stream":"Loaded image: kyv/update:latest\n"})"};
  if (r.method == "POST" && path == "/containers/create") {
    return {201, R"({"Id":"4fa6e0f0c6786287e131c3852c58a2e01cc697a68231826813597e4994f1d6e2","Warnings":[]})"};
  }
  if (r.method == "POST" && startsWith(path, "/containers/") &&
      (endsWith(path, "/start") || endsWith(path, "/restart") || endsWith(path, "/kill"))) {
    return {204, ""};
  }
  if (r.method == "GET" && path == "/containers/json") return {200, "[]"};
  return {404, R"({"message":"page not found"})"};
}

std::atomic<int> instances{0};

}  // namespace

Result<std::unique_ptr<DockerStandIn>> DockerStandIn::Start() {
  std::unique_ptr<DockerStandIn> s(new DockerStandIn());
  s->dir_ = std::filesystem::temp_directory_path() /
            ("docker-standin-" + std::to_string(::getpid()) + "-" + std::to_string(instances++));
  std::filesystem::create_directories(s->dir_);
  const std::string path = s->SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below takes the terminating zero too, so the path must be at least one byte shorter
  // than the array.
  if (path.size() >= sizeof address.sun_path) return Error{"socket path too long: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  s->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure the early return destroys the object, whose destructor closes the descriptors
  // already opened and skips those still at -1.
  if (s->listener_ < 0 || ::bind(s->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s->listener_, 16) != 0 || ::pipe(s->stopPipe_) != 0) {
    return Error{std::string("could not listen on ") + path + ": " + std::strerror(errno)};
  }
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the object is gone.
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

DockerStandIn::~DockerStandIn() {
  if (thread_.joinable()) {
    (void)!::write(stopPipe_[1], "x", 1);
    // The thread uses the descriptors, so it must have ended before they are closed.
    thread_.join();
  }
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string DockerStandIn::SocketPath() const { return (dir_ / "docker.sock").string(); }

void DockerStandIn::On(const std::string& method, const std::string& target, EngineReply reply) {
  std::lock_guard lock(mu_);
  scripted_[{method, target}] = std::move(reply);
}

void DockerStandIn::Then(const std::string& method, const std::string& target, std::function<void()> effect) {
  std::lock_guard lock(mu_);
  effects_[{method, target}] = std::move(effect);
}

std::vector<EngineRequest> DockerStandIn::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void DockerStandIn::serve() {
  http::test::ServeConnections(listener_, stopPipe_[0], [this](int connection) { handle(connection); });
}

EngineReply DockerStandIn::replyTo(const EngineRequest& request) {
  std::function<void()> effect;
  EngineReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = scripted_.find({request.method, request.target});
    // A script is looked up by the full target and stays in place, so it answers each later match
    // until On replaces it.
    reply = it != scripted_.end() ? it->second : engineDefault(request);
    // Copied, because the map's entry may be replaced once the lock is released.
    if (auto e = effects_.find({request.method, request.target}); e != effects_.end()) effect = e->second;
  }
  if (effect) effect();  // outside the lock: it may call back into the stand-in
  return reply;
}

void DockerStandIn::handle(int fd) {
  const std::optional<EngineRequest> request = http::test::ReadRequest(fd);
  // A request that could not be read is neither recorded nor answered.
  if (request) http::test::WriteReply(fd, replyTo(*request));
}

}  // namespace core::docker::test
