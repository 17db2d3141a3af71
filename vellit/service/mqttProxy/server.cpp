#include "vellit/service/mqttProxy/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "vellit/service/log.h"

namespace vellit::mqttProxy {
namespace {

// How long a new connection waits for closed ones to end before it is refused.
constexpr std::chrono::seconds kRoomWait{1};

std::string errnoText() { return std::strerror(errno); }

core::Result<int> listenOn(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::Error{"missing port in address " + address};
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return core::Error{"listen tcp " + address + ": " + ::gai_strerror(rc)};
  }
  std::string error = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    error = errnoText();
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return core::Error{"listen tcp " + address + ": " + error};
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

struct peer_t {
  std::string address;
  std::string remote;
};

peer_t peerOf(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return {host, "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port))};
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return {host, std::string(host) + ":" + std::to_string(ntohs(in->sin_port))};
}

}  // namespace

core::Result<std::unique_ptr<server_t>> server_t::Start(const config::MqttProxyConfig_t& config,
                                                        ProxyCallBack_i& engine, connectionOptions_t options) {
  auto fd = listenOn(config.MqttProxy_ListenAddress);
  if (!fd) return core::Error{fd.message()};
  // Only once the socket listens: whoever waits for this line connects next.
  Log("start listening incomming mqtt on", config.MqttProxy_ListenAddress);
  return std::unique_ptr<server_t>(new server_t(*fd, boundPort(*fd), config, engine, options));
}

server_t::server_t(int listenFd, int port, const config::MqttProxyConfig_t& config, ProxyCallBack_i& engine,
                   connectionOptions_t options)
    : listenFd_(listenFd),
      port_(port),
      maxConnections_(config.MqttProxy_MaxConnections),
      maxPerAddress_(config.MqttProxy_MaxConnectionsPerAddress),
      engine_(engine),
      options_(options),
      acceptTask_([this] { acceptLoop(); }) {}

server_t::~server_t() {
  Stop();
  ::close(listenFd_);
}

void server_t::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    ended_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  acceptTask_.join();
  std::map<std::uint64_t, running_t> all;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
    finished_.clear();
  }
  for (auto& [id, r] : all) r.connection->Close();
  for (auto& [id, r] : all) r.task.join();
}

void server_t::acceptLoop() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      Log("error mqttocket accept", errnoText());
      // Out of descriptors or memory: give the connections a moment to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    joinFinished();
    const peer_t from = peerOf(peer);
    startConnection(fd, from.address, from.remote);
  }
}

server_t::room_t server_t::makeRoom(const std::string& address, const std::string& remote, bool mayWait) {
  struct candidate_t {
    running_t* running;
    bool silent;  // not a byte received in its time: it has made no progress at all
  };
  const auto silentSince = std::chrono::steady_clock::now() - options_.connectDeadline / 3;
  std::size_t live = 0;
  std::size_t ending = 0;
  // Per address, the connections that may still make room, oldest first.
  std::map<std::string, std::vector<candidate_t>> awaiting;
  for (auto& [id, r] : running_) {
    if (r.finished) continue;
    if (r.evicted) {
      ++ending;
      continue;
    }
    ++live;
    if (!r.connection->AwaitingConnect()) continue;
    awaiting[r.address].push_back({&r, r.accepted < silentSince && r.connection->SentNothing()});
  }
  // Past the share, the address's silent sockets make room among
  // themselves; one whose CONNECT is coming in is never closed for a newer
  // one of its address, which has made no more progress, and the new one
  // comes in beside it while the total has room.
  std::vector<candidate_t> pool;
  const std::vector<candidate_t>& own = awaiting[address];
  const bool ownShareUsed = own.size() >= maxPerAddress_;
  if (ownShareUsed) std::copy_if(own.begin(), own.end(), std::back_inserter(pool), [](auto& c) { return c.silent; });
  if (pool.empty()) {
    if (live < maxConnections_) return room_t::kAdmit;
    // Past the total: of the address holding the most, where the new one's
    // own address gives only silent ones; silent ones first.
    std::size_t most = 0;
    for (const auto& [from, list] : awaiting) most = std::max(most, list.size());
    for (const auto& [from, list] : awaiting) {
      if (list.size() != most) continue;
      const bool ownAddress = from == address;
      std::copy_if(list.begin(), list.end(), std::back_inserter(pool),
                   [ownAddress](const candidate_t& c) { return !ownAddress || c.silent; });
    }
    std::stable_partition(pool.begin(), pool.end(), [](const candidate_t& c) { return c.silent; });
  }
  if (live + ending < 2 * std::size_t{maxConnections_}) {
    for (const candidate_t& c : pool) {
      if (!c.running->connection->Evict()) continue;  // its CONNECT came in meanwhile
      c.running->evicted = true;
      Log("closed before its CONNECT to make room:", c.running->remote, "for", remote);
      return room_t::kAdmit;
    }
  } else if (mayWait && !pool.empty()) {
    return room_t::kAwaitEnding;
  }
  Log(ownShareUsed ? "too many connections from one address, refused" : "too many connections, refused", remote);
  return room_t::kRefuse;
}

void server_t::startConnection(int fd, const std::string& address, const std::string& remote) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + kRoomWait;
  room_t room = makeRoom(address, remote, true);
  while (room == room_t::kAwaitEnding) {
    const bool timedOut = ended_.wait_until(lock, until) == std::cv_status::timeout;
    room = makeRoom(address, remote, !timedOut && !stopping_);
  }
  if (room == room_t::kRefuse) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = nextId_++;
  auto connection = std::make_shared<myMqttConnection_t>(fd, remote, options_);
  running_t& r = running_[id];
  r.connection = connection;
  r.address = address;
  r.remote = remote;
  r.task = std::thread([this, id, connection] {
    connection->Run(engine_);
    std::lock_guard done(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;  // Stop has taken the table
    it->second.finished = true;
    finished_.push_back(id);
    ended_.notify_all();
  });
}

void server_t::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      done.push_back(std::move(running_[id].task));
      running_.erase(id);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace vellit::mqttProxy
