#include "core/lib/docker/testing/docker_standin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>

namespace core::docker::test {
namespace {

constexpr std::size_t kMaxRequestBytes = 64 << 20;
constexpr int kReadTimeoutMs = 10000;

const char* reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Server Error";
  }
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How the engine answers the calls core makes when all goes well.
EngineReply engineDefault(const EngineRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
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

// Reads until `done` says the request is whole, the peer stops or time runs out.
bool readMore(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return into.size() <= kMaxRequestBytes;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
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
  if (path.size() >= sizeof address.sun_path) return Error{"socket path too long: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  s->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener_ < 0 || ::bind(s->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s->listener_, 16) != 0 || ::pipe(s->stopPipe_) != 0) {
    return Error{std::string("could not listen on ") + path + ": " + std::strerror(errno)};
  }
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

DockerStandIn::~DockerStandIn() {
  if (thread_.joinable()) {
    (void)!::write(stopPipe_[1], "x", 1);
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
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

EngineReply DockerStandIn::replyTo(const EngineRequest& request) {
  std::function<void()> effect;
  EngineReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = scripted_.find({request.method, request.target});
    reply = it != scripted_.end() ? it->second : engineDefault(request);
    if (auto e = effects_.find({request.method, request.target}); e != effects_.end()) effect = e->second;
  }
  if (effect) effect();  // outside the lock: it may call back into the stand-in
  return reply;
}

void DockerStandIn::handle(int fd) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, data)) return;
  }
  EngineRequest request;
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(' ', colon + 1));
    if (name == "content-length") length = std::stoul(value);
    request.headers[name] = value;
  }
  data.erase(0, headerEnd + 4);
  while (data.size() < length) {
    if (!readMore(fd, data)) return;
  }
  request.body = data.substr(0, length);

  const EngineReply reply = replyTo(request);
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (reply.status != 204 && reply.status != 304) {
    response += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  if (reply.status != 204 && reply.status != 304) response += reply.body;
  writeAll(fd, response);
}

}  // namespace core::docker::test
