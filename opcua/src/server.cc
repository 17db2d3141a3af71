#include "opcua/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "ns0.h"
#include "room_rule.h"
#include "server_core.h"
#include "server_object.h"
#include "services/services.h"
#include "subscriptions/publisher.h"

namespace opcua {

namespace {
// run() looks at its flag at least this often, and at once after wake().
constexpr auto kFlagCheck = std::chrono::seconds(1);
constexpr int kListenBacklog = 64;
constexpr std::size_t kMaxDefaultThreads = 4;
// Once closed sessions held about this much together, the heap is trimmed.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr const char* kTooMany = "too many connections";

// poll()'s time-out until `due`, rounded up; -1 (none) for the far future.
int pollTimeout(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due) {
    if (due == std::chrono::steady_clock::time_point::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string peerAddress(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
        } else if (addr.ss_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
        }
    }
    return text;
}

// Tells a refused peer why before closing; the socket is fresh, so the short
// ERR fits its send buffer.
void refuse(int fd, StatusCode code, std::string_view reason) {
    std::string err = encodeError(code, reason);
    [[maybe_unused]] ssize_t n = ::send(fd, err.data(), err.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}
}  // namespace

ServerCore::ServerCore(ServerConfig c)
    : config(std::move(c)),
      log(config.logger ? config.logger : &consoleLogger),
      notificationBytes(config.maxNotificationBytes),
      sessions(1) {
    decodeLimits.maxStringLength = config.maxStringLength;
    decodeLimits.maxArrayLength = config.maxArrayLength;
    pendingBudget.limit = config.maxPendingMessageBytes;
}

void ServerCore::closeSession(Session& session, const char* why) {
    logf(*log, LogLevel::Info, LogCategory::Session, "session %s %s", session.sessionId.toString().c_str(), why);
    std::size_t held = session.monitoredItemCount() * sizeof(MonitoredItem) +
                       (session.notificationBytes ? session.notificationBytes->used() : 0);
    if (session.activated) config.accessControl->closeSession(session.sessionId, session.context);
    finishActivation(*this, session, status::BadSessionClosed);
    while (!session.subscriptions.empty()) deleteSubscription(*this, session, session.subscriptions.back()->id);
    for (const auto& p : session.publishRequests) {
        Connection* c = connectionOf ? connectionOf(p.channelId) : nullptr;
        if (c && c->channel) c->channel->send(p.requestId, encodeServiceFault(p.requestHandle, status::BadSessionClosed), c->out);
    }
    sessions.remove(session.authenticationToken);
    freedSinceTrim += held;
}

bool ServerCore::heapTrimDue() {
    if (freedSinceTrim < kTrimAfterBytes) return false;
    freedSinceTrim = 0;
    return true;
}

std::size_t ServerCore::monitoredItemCount() {
    std::size_t n = 0;
    for (const Session* s : sessions.all()) n += s->monitoredItemCount();
    return n;
}

const Endpoint* ServerCore::endpointFor(const SecureChannel& channel) const {
    for (const auto& e : config.endpoints) {
        if (e.securityPolicyUri == channel.policyUri() && e.mode == channel.mode()) return &e;
    }
    return nullptr;
}

void ServerCore::channelClosed(std::uint32_t channelId) {
    sessions.forgetChannel(channelId);
    for (Session* s : sessions.all()) {
        if (!s->activated && s->channelId == channelId) closeSession(*s, "closed with its channel before activation");
    }
}

namespace {

// Loads the certificate and key, drops the endpoints the key does not fit and
// makes the trust list. Secured endpoints without a certificate are a
// configuration error.
StatusCode setUpSecurity(ServerCore& core) {
    ServerConfig& c = core.config;
    SecurityEnvironment& env = core.security;
    if (!c.certificate.empty() || !c.privateKey.empty()) {
        auto cert = parseCertificate(c.certificate);
        auto key = parsePrivateKey(c.privateKey);
        if (!cert.ok() || !key.ok() || !keyMatchesCertificate(key.value().get(), *cert.value())) {
            return status::BadConfigurationError;
        }
        env.certificate = std::move(cert.value());
        env.privateKey = std::move(key.value());
    }
    std::erase_if(c.endpoints, [&](const Endpoint& e) {
        if (e.securityPolicyUri == kPolicyNoneUri) return false;
        const SecurityPolicy* p = findSecurityPolicy(e.securityPolicyUri);
        bool fits = p && env.certificate && keyFits(*p, env.certificate->keyBytes);
        if (!fits) {
            logf(*core.log, LogLevel::Warning, LogCategory::SecurityPolicy, "endpoint %s not offered: %s",
                 e.securityPolicyUri.c_str(), !p ? "unknown policy" : !env.certificate ? "no certificate"
                                                                                        : "key length does not fit");
        }
        return !fits;
    });
    for (const auto& e : c.endpoints) {
        for (const auto& t : e.userTokenPolicies) {
            if (!t.securityPolicyUri.empty() && t.securityPolicyUri != kPolicyNoneUri &&
                !(env.certificate && findSecurityPolicy(t.securityPolicyUri))) {
                return status::BadConfigurationError;
            }
        }
    }
    core.trustList = std::make_unique<TrustList>(c.certificateFolders);
    env.trustList = core.trustList.get();
    env.offered = [&c](const SecurityPolicy& p, MessageSecurityMode mode) {
        return std::any_of(c.endpoints.begin(), c.endpoints.end(),
                           [&](const Endpoint& e) { return e.securityPolicyUri == p.uri && e.mode == mode; });
    };
    return status::Good;
}

}  // namespace

// One serving loop: its connections and the eventfd that wakes its poll.
// The list changes only under the exclusive state lock; its loop reads it
// under the shared one.
struct ServingLoop {
    ServingLoop() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ServingLoop() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    std::vector<std::unique_ptr<Connection>> connections;
    int wakeFd;
};

// The state lock a loop holds while it serves one connection's input:
// shared while it reads chunks and serves Reads, exclusive from the first
// frame that needs more.
class ServingLock {
public:
    explicit ServingLock(StateLock& m) : mutex_(m) { mutex_.lock_shared(); }
    ~ServingLock() {
        if (exclusive_) mutex_.unlock(); else mutex_.unlock_shared();
    }
    ServingLock(const ServingLock&) = delete;
    ServingLock& operator=(const ServingLock&) = delete;

    bool exclusive() const { return exclusive_; }
    // Others may run in between: what was looked up before must be looked up again.
    void makeExclusive() {
        if (exclusive_) return;
        mutex_.unlock_shared();
        mutex_.lock();
        exclusive_ = true;
    }

private:
    StateLock& mutex_;
    bool exclusive_ = false;
};

struct Server::Impl {
    explicit Impl(ServerConfig config) : core(std::move(config)) {}

    void serveLoop(ServingLoop& loop, bool first, const std::atomic<bool>& running);
    void accept();
    void serveInput(Connection& c, ServingLock& lock);
    void serveFrame(Connection& c, const Frame& frame, ServingLock& lock);
    void acceptHello(Connection& c, const Frame& frame);
    // The open connections and those of them without a login that room may
    // be made of, `judged` left out of the latter.
    struct Room {
        std::size_t open = 0;
        std::size_t onTrial = 0;
        std::vector<RoomCandidate> candidates;
        std::vector<Connection*> connections;  // candidates[i]'s
    };
    enum class Admission { Admitted, OnTrial, Refused };
    // These four under the exclusive state lock.
    Room room(const Connection* judged);
    // Whether a new connection from `peer` may come in, after closing one
    // without a login where the caps ask for it.
    Admission makeRoom(const std::string& peer);
    // Whether `c`, let in on trial, stays now that it is heard, after
    // closing one that gives way to it past the total.
    bool judgeTrial(Connection& c);
    void giveWay(Connection& c, const std::string& peer);
    // Runs the time-outs that are due; returns when the next one is.
    Connection::Clock::time_point housekeeping();
    void flushAll();
    void pruneFinished(ServingLoop& loop);
    void closeAll();
    // Under the exclusive state lock.
    template <class F>
    void forEachConnection(F f) const {
        for (const auto& loop : loops) {
            for (const auto& c : loop->connections) f(*c);
        }
    }

    ServerCore core;
    int listenFd = -1;
    // loops[0] runs on the caller of run(), the others on threads of run().
    std::vector<std::unique_ptr<ServingLoop>> loops;
    std::size_t nextLoop = 0;  // where the next connection goes
    std::uint32_t nextChannelId = 1;
    std::atomic<bool> stopping{false};
    PublishClock::time_point nextCycle{};
};

namespace {
// Past the total, up to this share of it more come in on trial.
constexpr std::size_t kTrialShareDivisor = 2;

// Per channel, the most advanced of its sessions: activated or activating
// counts as logged in.
std::unordered_map<std::uint32_t, Progress> sessionProgress(SessionManager& sessions) {
    std::unordered_map<std::uint32_t, Progress> out;
    for (const Session* s : sessions.all()) {
        Progress p = s->activated || s->activation ? Progress::LoggedIn : Progress::SessionCreated;
        auto [it, made] = out.try_emplace(s->channelId, p);
        if (!made) it->second = std::max(it->second, p);
    }
    return out;
}

// Whether the peer has sent bytes not served yet: its HEL may wait in the
// socket while the connection still counts as awaiting it.
bool hasUnreadInput(const Connection& c) {
    int waiting = 0;
    return c.in.size() > c.inOffset || (::ioctl(c.fd(), FIONREAD, &waiting) == 0 && waiting > 0);
}

// A client sends its HEL right after it connects; a third of the handshake
// time-out is ample for it even on a loaded host.
Progress progressOf(const Connection& c, const std::unordered_map<std::uint32_t, Progress>& sessions,
                    Connection::Clock::time_point silentSince) {
    if (c.state == Connection::State::AwaitingHello) {
        return c.accepted < silentSince && !hasUnreadInput(c) ? Progress::Silent : Progress::Fresh;
    }
    if (!c.channel->isOpen()) return Progress::HelloReceived;
    auto it = sessions.find(c.channel->id());
    return it == sessions.end() ? Progress::ChannelOpen : it->second;
}
}  // namespace

Server::Impl::Room Server::Impl::room(const Connection* judged) {
    const ServerConfig& cfg = core.config;
    const auto sessions = sessionProgress(core.sessions);
    const auto now = Connection::Clock::now();
    const auto stalledSince = now - cfg.handshakeTimeout;
    const auto silentSince = now - cfg.handshakeTimeout / 3;
    Room room;
    forEachConnection([&](Connection& c) {
        if (c.finished()) return;
        ++room.open;
        if (c.state == Connection::State::Closing || &c == judged) return;
        Progress p = progressOf(c, sessions, silentSince);
        if (p == Progress::LoggedIn) return;
        room.candidates.push_back({c.peer, p, c.accepted, p == Progress::Silent || c.accepted < stalledSince, c.onTrial});
        room.connections.push_back(&c);
        room.onTrial += c.onTrial;
    });
    return room;
}

void Server::Impl::giveWay(Connection& c, const std::string& peer) {
    logf(*core.log, LogLevel::Info, LogCategory::Network, "closing connection %d from %s for a newer one from %s",
         c.fd(), c.peer.c_str(), peer.c_str());
    // At once: the ERR if the socket takes it, and the slot.
    c.fail(status::BadTcpNotEnoughResources, "closed for a newer connection before a login");
    c.flush();
    c.drop();
}

Server::Impl::Admission Server::Impl::makeRoom(const std::string& peer) {
    const ServerConfig& cfg = core.config;
    const Room room = this->room(nullptr);
    const auto& candidates = room.candidates;
    auto giveWayAt = [&](std::size_t i, Admission admission) {
        giveWay(*room.connections[i], peer);
        return admission;
    };
    // Past the share, the address's connections that had their chance make
    // room among themselves; one still moving is never closed for a newer
    // one of its address, which has made no more progress than it.
    const auto own = std::count_if(candidates.begin(), candidates.end(),
                                   [&](const RoomCandidate& c) { return c.address == peer; });
    if (static_cast<std::size_t>(own) >= cfg.maxConnectionsWithoutLoginPerClient) {
        if (auto i = RoomRule::ShareGivesWayTo(candidates, peer)) return giveWayAt(*i, Admission::Admitted);
    }
    if (room.open < cfg.maxConnections) return Admission::Admitted;
    if (auto i = RoomRule::GivesWayTo(candidates, {peer, Progress::Fresh})) return giveWayAt(*i, Admission::Admitted);
    // Each has made more progress than a connection not heard from yet: it
    // comes in on trial and is judged at its HEL, where one could give way
    // to it.
    if (!RoomRule::GivesWayTo(candidates, {peer, Progress::HelloReceived})) return Admission::Refused;
    if (room.onTrial < cfg.maxConnections / kTrialShareDivisor) return Admission::OnTrial;
    if (auto i = RoomRule::TrialGivesWayTo(candidates, peer)) return giveWayAt(*i, Admission::OnTrial);
    return Admission::Refused;
}

bool Server::Impl::judgeTrial(Connection& c) {
    c.onTrial = false;
    const Room room = this->room(&c);
    if (room.open <= core.config.maxConnections) return true;
    auto i = RoomRule::GivesWayTo(room.candidates, {c.peer, Progress::HelloReceived});
    if (!i) return false;
    giveWay(*room.connections[*i], c.peer);
    return true;
}

void Server::Impl::accept() {
    while (true) {
        int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        std::string peer = peerAddress(fd);
        const Admission admission = makeRoom(peer);
        if (admission == Admission::Refused) {
            logf(*core.log, LogLevel::Warning, LogCategory::Network, "connection from %s refused: %s", peer.c_str(),
                 kTooMany);
            refuse(fd, status::BadTcpNotEnoughResources, kTooMany);
            continue;
        }
        makeNonBlocking(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ServingLoop& loop = *loops[nextLoop++ % loops.size()];
        loop.connections.push_back(std::make_unique<Connection>(fd, std::move(peer)));
        loop.connections.back()->onTrial = admission == Admission::OnTrial;
        loop.wake();
    }
}

void Server::Impl::acceptHello(Connection& c, const Frame& frame) {
    if (frame.type != MessageType::Hello) {
        c.fail(status::BadTcpMessageTypeInvalid, "expected HEL");
        return;
    }
    auto hello = decodeHello(frame.bytes);
    if (!hello.ok()) {
        c.fail(hello.status(), "bad HEL");
        return;
    }
    if (c.onTrial && !judgeTrial(c)) {
        logf(*core.log, LogLevel::Info, LogCategory::Network, "closing connection %d from %s: %s", c.fd(),
             c.peer.c_str(), kTooMany);
        c.fail(status::BadTcpNotEnoughResources, kTooMany);
        return;
    }
    const ServerConfig& cfg = core.config;
    Hello ack;
    ack.receiveBufferSize = std::min(cfg.receiveBufferSize, hello->sendBufferSize);
    ack.sendBufferSize = std::min(cfg.receiveBufferSize, hello->receiveBufferSize);
    ack.maxMessageSize = cfg.maxMessageSize;
    ack.maxChunkCount = cfg.maxChunkCount;
    c.out += encodeAcknowledge(ack);
    ChannelLimits limits{hello.value(),           ack.sendBufferSize,       cfg.maxMessageSize, cfg.maxChunkCount,
                         cfg.minChannelLifetimeMs, cfg.maxChannelLifetimeMs, core.decodeLimits};
    limits.peer.receiveBufferSize = ack.receiveBufferSize;
    limits.maxMessageSizeBeforeActivation = cfg.maxMessageSizeBeforeActivation;
    limits.budget = &core.pendingBudget;
    c.channel = std::make_unique<SecureChannel>(nextChannelId++, limits, &core.security);
    c.endpointUrl = hello->endpointUrl;
    c.state = Connection::State::Open;
}


void Server::Impl::serveFrame(Connection& c, const Frame& frame, ServingLock& lock) {
    // Opening, renewing and closing channels take the exclusive lock, as does
    // any message but a Read; chunks of an open channel are the
    // connection's own.
    if (frame.type != MessageType::Message) lock.makeExclusive();
    if (c.state == Connection::State::AwaitingHello) {
        acceptHello(c, frame);
        return;
    }
    if (frame.type != MessageType::Open && frame.type != MessageType::Message && frame.type != MessageType::Close) {
        c.fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
        return;
    }
    std::optional<ReceivedMessage> message;
    StatusCode s = c.channel->receive(frame, message);
    if (isBad(s)) {
        c.fail(s, statusName(s));
        return;
    }
    if (!message) return;
    switch (message->type) {
        case MessageType::Open:
            s = c.channel->open(*message, c.out, *core.log);
            if (isBad(s)) c.fail(s, statusName(s));
            break;
        case MessageType::Close: c.state = Connection::State::Closing; break;
        default:
            if (!servedUnderSharedLock(core, *message)) lock.makeExclusive();
            serveMessage(core, c, *message);
            break;
    }
}

void Server::Impl::serveInput(Connection& c, ServingLock& lock) {
    const std::uint32_t maxChunk = core.config.receiveBufferSize;
    while (c.state != Connection::State::Closing) {
        Frame frame;
        StatusCode error = status::Good;
        std::string_view rest = std::string_view(c.in).substr(c.inOffset);
        FrameStatus fs = nextFrame(rest, maxChunk, frame, error);
        if (fs == FrameStatus::NeedMore) break;
        if (fs == FrameStatus::Bad) {
            c.fail(error, statusName(error));
            break;
        }
        c.inOffset += frame.bytes.size();
        serveFrame(c, frame, lock);
    }
    bool partial = c.inOffset < c.in.size() || (c.channel && c.channel->assembling());
    if (!partial) {
        c.partialSince = {};
    } else if (c.partialSince == Connection::Clock::time_point{}) {
        c.partialSince = Connection::Clock::now();
    }
}

Connection::Clock::time_point Server::Impl::housekeeping() {
    using Clock = Connection::Clock;
    const auto now = Clock::now();
    const auto timeout = core.config.receiveTimeout;
    const auto handshakeTimeout = core.config.handshakeTimeout;
    const Clock::time_point never = Clock::time_point::max();
    Clock::time_point next = never;
    // A check that is not due yet is due at `at`; just past it, as the checks compare with `>`.
    auto dueAt = [&](Clock::time_point at) {
        if (at != never) next = std::min(next, at + std::chrono::milliseconds(1));
    };
    forEachConnection([&](Connection& connection) {
        Connection* c = &connection;
        if (c->state == Connection::State::Closing) {
            if (c->closingSince != Clock::time_point{} && now - c->closingSince > timeout) {
                c->drop();
            } else if (c->closingSince != Clock::time_point{}) {
                dueAt(c->closingSince + timeout);
            }
            return;
        }
        bool opening = c->state == Connection::State::AwaitingHello || (c->channel && !c->channel->isOpen());
        bool partial = c->partialSince != Clock::time_point{};
        bool late = opening && now - c->accepted > handshakeTimeout;
        bool helloLate = late && c->state == Connection::State::AwaitingHello;
        bool openLate = late && !helloLate;
        bool stalled = partial && now - c->partialSince > timeout;
        if (helloLate || openLate || stalled) {
            logf(*core.log, LogLevel::Info, LogCategory::Network, "closing connection %d: %s", c->fd(),
                 helloLate ? "no HEL" : openLate ? "no channel opened" : "message left unfinished");
            c->fail(status::BadTimeout, "receive timeout");
        } else if (c->channel && c->channel->expired(now)) {
            logf(*core.log, LogLevel::Info, LogCategory::SecureChannel, "channel %u expired", c->channel->id());
            c->fail(status::BadSecureChannelClosed, "channel lifetime expired");
        } else {
            if (opening) dueAt(c->accepted + handshakeTimeout);
            if (partial) dueAt(c->partialSince + timeout);
            if (c->channel) dueAt(c->channel->expiresAt());
        }
    });
    for (Session* s : core.sessions.all()) {
        if (now - s->lastUse > s->timeout) {
            core.closeSession(*s, "timed out");
            continue;
        }
        dueAt(s->lastUse + s->timeout);
        if (s->activation) {
            if (now > s->activation->deadline) {
                logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s: activation not answered in time",
                     s->sessionId.toString().c_str());
                finishActivation(core, *s, status::BadUserAccessDenied);
            } else {
                dueAt(s->activation->deadline);
            }
        } else if (!s->activated && now - s->created > core.config.unactivatedSessionTimeout) {
            core.closeSession(*s, "not activated in time");
        } else if (!s->activated) {
            dueAt(s->created + core.config.unactivatedSessionTimeout);
        }
    }
    return next;
}


// Publish answers, closing sessions and time-outs write to and close
// connections of every loop; what the socket does not take now, and the
// connections to let go, their own loop sees to when woken.
void Server::Impl::flushAll() {
    for (const auto& loop : loops) {
        bool left = false;
        for (const auto& c : loop->connections) {
            if (c->wantsWrite()) c->flush();
            left = left || c->wantsWrite() || c->finished();
        }
        if (left && loop.get() != loops.front().get()) loop->wake();
    }
}

// Under the exclusive lock. Sessions are told after the erase: closing one
// may look connections up.
void Server::Impl::pruneFinished(ServingLoop& loop) {
    std::vector<std::uint32_t> closedChannels;
    std::erase_if(loop.connections, [&closedChannels](const auto& c) {
        if (!c->finished()) return false;
        if (c->channel) closedChannels.push_back(c->channel->id());
        return true;
    });
    for (std::uint32_t id : closedChannels) core.channelClosed(id);
}

void Server::Impl::closeAll() {
    for (Session* s : core.sessions.all()) core.closeSession(*s, "closed at shutdown");
    forEachConnection([](Connection& c) {
        c.fail(status::BadServerHalted, "server stopped");
        c.flush();
    });
    for (auto& loop : loops) loop->connections.clear();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    if (impl_->core.activations) impl_->core.activations->close();
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    if (impl_->core.wakeFd >= 0) ::close(impl_->core.wakeFd);
}

Result<std::unique_ptr<Server>> Server::create(ServerConfig config) {
    if (!config.accessControl) return Error{status::BadConfigurationError};
    if (config.receiveBufferSize < kMinBufferSize || config.minChannelLifetimeMs > config.maxChannelLifetimeMs ||
        config.minSessionTimeoutMs > config.maxSessionTimeoutMs) {
        return Error{status::BadConfigurationError};
    }
    auto impl = std::make_unique<Impl>(std::move(config));
    StatusCode security = setUpSecurity(impl->core);
    if (isBad(security)) return Error{security};
    {
        ServerCore& core = impl->core;
        auto guard = core.space.lock();
        StatusCode s = loadNamespaceZero(core.space, guard);
        if (isBad(s)) return Error{s};
        installServerObject(core, guard);
    }
    ServerCore& core = impl->core;
    core.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core.wakeFd < 0) return Error{status::BadResourceUnavailable};
    core.activations = std::make_shared<ActivationQueue>(core.wakeFd);
    installWriteObserver(core);
    std::size_t threads = core.config.servingThreads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxDefaultThreads);
    for (std::size_t i = 0; i < threads; ++i) {
        impl->loops.push_back(std::make_unique<ServingLoop>());
        if (impl->loops.back()->wakeFd < 0) return Error{status::BadResourceUnavailable};
    }
    Impl* server = impl.get();
    core.connectionOf = [server](std::uint32_t channelId) -> Connection* {
        Connection* found = nullptr;
        server->forEachConnection([&](Connection& c) {
            if (c.channel && c.channel->id() == channelId && c.state != Connection::State::Closing) found = &c;
        });
        return found;
    };
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->core.wakeFd, &one, sizeof one);
}

AddressSpace& Server::addressSpace() { return impl_->core.space; }
Logger& Server::logger() { return *impl_->core.log; }

StatusCode Server::setMethodCallback(const NodeId& method, MethodCallback callback) {
    ServerCore& core = impl_->core;
    auto guard = core.space.lock();
    const Node* n = core.space.find(guard, method);
    if (!n) return status::BadNodeIdUnknown;
    if (n->nodeClass != NodeClass::Method) return status::BadNodeClassInvalid;
    core.methods[method] = std::move(callback);
    return status::Good;
}

Result<std::uint16_t> Server::listen() {
    const ServerConfig& cfg = impl_->core.config;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return Error{status::BadResourceUnavailable};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg.port);
    if (::inet_pton(AF_INET, cfg.bindAddress.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return Error{status::BadConfigurationError};
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return Error{status::BadCommunicationError};
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    makeNonBlocking(fd);
    impl_->listenFd = fd;
    std::uint16_t port = ntohs(addr.sin_port);
    logf(*impl_->core.log, LogLevel::Info, LogCategory::Network, "listening on %s:%u", cfg.bindAddress.c_str(), port);
    return port;
}

StatusCode Server::run(const std::atomic<bool>& running) {
    Impl& m = *impl_;
    if (m.listenFd < 0) return status::BadInvalidState;
    m.stopping = false;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < m.loops.size(); ++i) {
        threads.emplace_back([&m, &running, i] { m.serveLoop(*m.loops[i], false, running); });
        // Named for top -H and the tests that watch the loops.
        ::pthread_setname_np(threads.back().native_handle(), ("opcua-serve-" + std::to_string(i)).c_str());
    }
    m.serveLoop(*m.loops.front(), true, running);
    for (auto& t : threads) t.join();
    {
        std::unique_lock exclusive(m.core.stateLock);
        m.closeAll();
    }
    logf(*m.core.log, LogLevel::Info, LogCategory::Server, "stopped");
    return status::Good;
}

// The first loop also accepts, watches the stop flag and does the timed work
// (subscriptions, finished activations, time-outs) for all; the others serve
// their connections until it says stop.
void Server::Impl::serveLoop(ServingLoop& loop, bool first, const std::atomic<bool>& running) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopAt{};
    Clock::time_point nextHousekeeping{};
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    const std::size_t maxBuffered = 2 * std::size_t{core.config.receiveBufferSize};
    while (true) {
        auto now = Clock::now();
        if (first) {
            if (!running.load() && stopAt == Clock::time_point{}) {
                stopAt = now + core.config.shutdownDelay;
                core.shutdownAt = currentDateTime() + core.config.shutdownDelay.count() * 10000;
                core.runState = ServerRunState::Shutdown;
                logf(*core.log, LogLevel::Info, LogCategory::Server, "stopping in %lld ms",
                     static_cast<long long>(core.config.shutdownDelay.count()));
            }
            if (stopAt != Clock::time_point{} && now >= stopAt) {
                stopping = true;
                for (const auto& other : loops) other->wake();
                return;
            }
        } else if (stopping) {
            return;
        }
        // The other loops sleep until input, output room or a wake-up; the
        // first one also until its next time-out, a cycle, or a look at the flag.
        Clock::time_point due = std::min({nextCycle, nextHousekeeping, now + kFlagCheck});
        if (stopAt != Clock::time_point{}) due = std::min(due, stopAt);
        int timeout = first ? pollTimeout(now, due) : -1;
        fds.clear();
        polled.clear();
        {
            std::shared_lock shared(core.stateLock);
            if (first) {
                fds.push_back({listenFd, POLLIN, 0});
                fds.push_back({core.wakeFd, POLLIN, 0});
            }
            fds.push_back({loop.wakeFd, POLLIN, 0});
            for (auto& c : loop.connections) {
                // A client that does not take its replies is not read from.
                bool backlog = c->out.size() > core.config.maxMessageSize;
                short events = c->state == Connection::State::Closing || backlog ? 0 : POLLIN;
                if (c->wantsWrite()) events |= POLLOUT;
                fds.push_back({c->fd(), events, 0});
                polled.push_back(c.get());
            }
        }
        ::poll(fds.data(), fds.size(), timeout);
        const std::size_t firstConnection = fds.size() - polled.size();
        // The first loop's timed work takes the exclusive lock, so it runs only
        // when something calls for it: a connection to accept, a wake-up
        // (activations answered, values written), the publishing cycle, the
        // time-out checks, or a request other than a Read on any loop.
        bool workDue = first && (fds[0].revents & POLLIN);
        for (std::size_t i = 0; i < firstConnection; ++i) {
            if (fds[i].fd != listenFd && (fds[i].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(fds[i].fd, &count, sizeof count);
                workDue = workDue || fds[i].fd == core.wakeFd;
            }
        }
        // Connections leave the list only here, so the polled ones are alive.
        bool anyFinished = false;
        bool servedExclusive = false;
        bool newTimeout = false;  // a time-out the first loop does not know of yet
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Connection& c = *polled[i];
            ServingLock lock(core.stateLock);
            bool wasPartial = c.partialSince != Connection::Clock::time_point{};
            bool wasClosing = c.state == Connection::State::Closing;
            if (fds[firstConnection + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                bool alive = c.readAvailable(maxBuffered);
                serveInput(c, lock);
                if (!alive) c.drop();
            }
            if (c.wantsWrite() && !c.flush()) c.drop();
            anyFinished = anyFinished || c.finished();
            servedExclusive = servedExclusive || lock.exclusive();
            newTimeout = newTimeout || (!wasPartial && c.partialSince != Connection::Clock::time_point{}) ||
                         (!wasClosing && c.state == Connection::State::Closing);
        }
        if ((servedExclusive || newTimeout) && !first) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(core.wakeFd, &one, sizeof one);
        }
        auto after = Clock::now();
        if (first && (workDue || servedExclusive || newTimeout || anyFinished || after >= nextCycle ||
                      after >= nextHousekeeping)) {
            bool trim = false;
            {
                std::unique_lock exclusive(core.stateLock);
                if (fds[0].revents & POLLIN) accept();
                serveFinishedActivations(core);
                nextHousekeeping = housekeeping();
                nextCycle = runSubscriptions(core, Clock::now());
                flushAll();
                pruneFinished(loop);
                trim = core.heapTrimDue();
            }
            // Gives what ended sessions freed back to the system, without
            // keeping the other loops waiting meanwhile.
            if (trim) ::malloc_trim(0);
        } else if (!first && anyFinished) {
            std::unique_lock exclusive(core.stateLock);
            pruneFinished(loop);
        }
    }
}

}  // namespace opcua
