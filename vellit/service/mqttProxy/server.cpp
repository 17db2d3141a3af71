/*
 * Accepts TCP connections on one listener and runs each admitted one on a thread of its own. The
 * accept thread reaps ended tasks, then decides on the new socket from a snapshot of the table and
 * enters it there. The connection's thread runs it, has a trial admission judged through a
 * callback, and at the end marks its row finished. Both sides share the table under mu_, and
 * ended_ wakes whoever waits for a closed connection to end. Rows leave the table only on the
 * accept thread or in Stop.
 */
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

#include "vellit/service/log.h"

namespace vellit::mqttProxy {
namespace {

// How long a new connection waits for closed ones to end before it is refused.
constexpr std::chrono::seconds kRoomWait{1};
// Past the total, up to this share of it more come in on trial.
constexpr std::uint32_t kTrialShareDivisor = 2;

std::string errnoText() { return std::strerror(errno); }

// Tries each resolved address in turn and returns the first socket that binds and listens; the
// caller then owns it. The split is at the last colon, so "[::1]:1883" gives the host "::1" and
// the port "1883".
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
    // Read before close, which may overwrite errno.
    error = errnoText();
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return core::Error{"listen tcp " + address + ": " + error};
  return fd;
}

// Asks the socket rather than the configuration, so that a configured port 0 yields the port the
// system picked.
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

// acceptTask_ is declared last in the class, so every member that acceptLoop uses is initialised
// before the thread starts. Keep it last.
server_t::server_t(int listenFd, int port, const config::MqttProxyConfig_t& config, ProxyCallBack_i& engine,
                   connectionOptions_t options)
    : listenFd_(listenFd),
      port_(port),
      maxConnections_(config.MqttProxy_MaxConnections),
      maxPerAddress_(config.MqttProxy_MaxConnectionsPerAddress),
      engine_(engine),
      options_(options),
      acceptTask_([this] { acceptLoop(); }) {}

// The listener is closed only after Stop has joined the accept task; earlier, its number could be
// reused while accept4 still works on it.
server_t::~server_t() {
  Stop();
  ::close(listenFd_);
}

void server_t::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // mayStay tests stopping_ and starts its wait under mu_, so notifying under it cannot fall
    // between the two and be missed.
    std::lock_guard lock(mu_);
    ended_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  // Joined before the table is taken, so that no connection is added after the swap.
  acceptTask_.join();
  std::map<std::uint64_t, running_t> all;
  {
    std::lock_guard lock(mu_);
    // Ending tasks need mu_ and then find no row, so they must be joined outside the lock. The
    // swap keeps the map's nodes, and with them the references mayStay holds.
    all.swap(running_);
    finished_.clear();
  }
  for (auto& [id, r] : all) r.connection->Close();
  // A second pass, so that all connections wind down at the same time instead of one after the
  // other.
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

server_t::room_t server_t::gatherRoom() {
  // With a connect deadline of 6 s, a connection that has sent nothing counts as silent once it is
  // over 2 s old.
  const auto silentSince = std::chrono::steady_clock::now() - options_.connectDeadline / 3;
  room_t room;
  for (auto& [id, r] : running_) {
    // Tested before the evicted flag: a closed connection stops counting as ending once its task
    // is done, even while its row still waits to be joined.
    if (r.finished) continue;
    if (r.evicted) {
      ++room.ending;
      continue;
    }
    ++room.live;
    if (!r.connection->AwaitingConnect()) continue;
    progress_t p = progress_t::kConnectStarted;
    if (r.connection->SentNothing()) p = r.accepted < silentSince ? progress_t::kSilent : progress_t::kFresh;
    room.candidates.push_back({r.address, p, r.accepted, p == progress_t::kSilent, r.onTrial});
    room.running.push_back(&r);
    room.onTrial += r.onTrial;
  }
  return room;
}

template <class Choose>
bool server_t::evict(room_t& room, Choose choose, const std::string& remote) {
  // A failed try drops that candidate from both vectors, which keeps their indexes paired and
  // makes the loop end.
  while (auto i = choose(room.candidates)) {
    running_t& r = *room.running[*i];
    if (r.connection->Evict()) {
      r.evicted = true;
      Log("closed before its CONNECT to make room:", r.remote, "for", remote);
      return true;
    }
    // Its CONNECT came in meanwhile.
    room.candidates.erase(room.candidates.begin() + static_cast<std::ptrdiff_t>(*i));
    room.running.erase(room.running.begin() + static_cast<std::ptrdiff_t>(*i));
  }
  return false;
}

server_t::admission_t server_t::makeRoom(const std::string& address, const std::string& remote, bool mayWait) {
  room_t room = gatherRoom();
  // With a cap of 4, another may be closed while live and ending ones together are at most 7.
  // Widening the cap first keeps the doubling out of 32-bit arithmetic.
  const bool mayEvict = room.live + room.ending < 2 * std::size_t{maxConnections_};
  // Closing one waits while too many closed ones have not ended yet.
  auto evictFor = [&](auto choose, admission_t admitted) {
    // Waiting is worthwhile only if some candidate would give way; otherwise the answer is a
    // refusal at once.
    if (!mayEvict) return mayWait && choose(room.candidates) ? admission_t::kAwaitEnding : admission_t::kRefuse;
    return evict(room, choose, remote) ? admitted : admission_t::kRefuse;
  };
  auto refused = [&](const char* why) {
    Log(why, remote);
    return admission_t::kRefuse;
  };
  // Past the share, the address's silent sockets make room among
  // themselves; one whose CONNECT is coming in is never closed for a newer
  // one of its address, which has made no more progress, and the new one
  // comes in beside it while the total has room.
  const auto own = std::count_if(room.candidates.begin(), room.candidates.end(),
                                 [&](const candidate_t& c) { return c.address == address; });
  const bool ownShareUsed = static_cast<std::size_t>(own) >= maxPerAddress_;
  auto share = [&](auto candidates) { return rule_t::ShareGivesWayTo(candidates, address); };
  // One of the address's own leaves for the new one, so the live count does not grow and the total
  // is not checked here.
  if (ownShareUsed && share(room.candidates)) {
    const admission_t a = evictFor(share, admission_t::kAdmit);
    return a == admission_t::kRefuse ? refused("too many connections from one address, refused") : a;
  }
  if (room.live < maxConnections_) return admission_t::kAdmit;
  auto silent = [&](auto candidates) { return rule_t::GivesWayTo(candidates, {address, progress_t::kFresh}); };
  if (silent(room.candidates)) {
    const admission_t a = evictFor(silent, admission_t::kAdmit);
    // A refusal is not final here: the new one may still come in on trial below.
    if (a != admission_t::kRefuse) return a;
  }
  // Each has made more progress than one not heard from yet: it comes in on
  // trial and is judged at its CONNECT, where one could give way to it.
  if (!rule_t::GivesWayTo(room.candidates, {address, progress_t::kConnectRead})) {
    return refused(ownShareUsed ? "too many connections from one address, refused" : "too many connections, refused");
  }
  // A cap of 256 gives 128 trial places. A cap of 1 gives none, so a trial then needs another
  // connection to be closed first.
  if (room.onTrial < maxConnections_ / kTrialShareDivisor) return admission_t::kOnTrial;
  auto trial = [&](auto candidates) { return rule_t::TrialGivesWayTo(candidates, address); };
  const admission_t a = evictFor(trial, admission_t::kOnTrial);
  return a == admission_t::kRefuse ? refused("too many connections, refused") : a;
}

bool server_t::mayStay(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return false;  // Stop has taken the table
  // Stays valid across the wait below: map nodes do not move, and this row is not destroyed before
  // its own task, the one running here, has ended.
  running_t& r = it->second;
  if (!r.onTrial) return true;
  // Cleared before judging, so the connection is judged once.
  r.onTrial = false;
  const auto until = std::chrono::steady_clock::now() + kRoomWait;
  auto givesWay = [&](auto candidates) { return rule_t::GivesWayTo(candidates, {r.address, progress_t::kConnectRead}); };
  for (;;) {
    room_t room = gatherRoom();
    // The count includes this connection, hence "<=": with a cap of 4, it stays at 4 live and must
    // displace one at 5.
    if (room.live <= maxConnections_) return true;
    if (room.live + room.ending < 2 * std::size_t{maxConnections_}) return evict(room, givesWay, r.remote);
    // The wait comes last, so it is skipped when nobody would give way or the server is stopping.
    // The deadline is fixed before the loop, so repeated wake-ups do not extend it.
    if (!givesWay(room.candidates) || stopping_ || ended_.wait_until(lock, until) == std::cv_status::timeout) {
      return false;
    }
  }
}

void server_t::startConnection(int fd, const std::string& address, const std::string& remote) {
  // Held until the row is complete, except while waiting on ended_. The new thread may reach
  // mayStay or its end at once, but blocks on mu_ until r.task is set.
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + kRoomWait;
  admission_t admission = makeRoom(address, remote, true);
  while (admission == admission_t::kAwaitEnding) {
    const bool timedOut = ended_.wait_until(lock, until) == std::cv_status::timeout;
    // After a time-out or once Stop has begun, this last try may not ask to wait again, which ends
    // the loop; it can still admit.
    admission = makeRoom(address, remote, !timedOut && !stopping_);
  }
  if (admission == admission_t::kRefuse) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = nextId_++;
  auto connection = std::make_shared<myMqttConnection_t>(fd, remote, options_, [this, id] { return mayStay(id); });
  running_t& r = running_[id];
  r.connection = connection;
  r.address = address;
  r.remote = remote;
  r.onTrial = admission == admission_t::kOnTrial;
  r.task = std::thread([this, id, connection] {
    connection->Run(engine_);
    std::lock_guard done(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;  // Stop has taken the table
    it->second.finished = true;
    // A thread cannot join itself, so it leaves its id for joinFinished on the accept thread.
    finished_.push_back(id);
    ended_.notify_all();
  });
}

void server_t::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      // The row exists for each queued id: rows are erased only here, together with their ids, or
      // taken by Stop, which clears the queue under the same lock.
      done.push_back(std::move(running_[id].task));
      running_.erase(id);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace vellit::mqttProxy
