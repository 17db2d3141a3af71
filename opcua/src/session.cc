#include "session.h"

#include <algorithm>

namespace opcua {

SessionManager::SessionManager(std::uint16_t sessionNamespace)
    : sessionNamespace_(sessionNamespace), random_(std::random_device{}()) {}

Guid SessionManager::randomGuid() {
    Guid g;
    std::uint64_t a = random_();
    std::uint64_t b = random_();
    g.data1 = static_cast<std::uint32_t>(a);
    g.data2 = static_cast<std::uint16_t>(a >> 32);
    g.data3 = static_cast<std::uint16_t>(a >> 48);
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    return g;
}

std::string SessionManager::randomBytes(std::size_t count) {
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(random_() & 0xFF);
    return out;
}

Session& SessionManager::create(std::uint32_t channelId, std::chrono::milliseconds timeout, std::string name) {
    auto s = std::make_unique<Session>();
    s->sessionId.ns = sessionNamespace_;
    s->sessionId.kind = NodeId::Kind::Guid;
    s->sessionId.guid = randomGuid();
    s->authenticationToken.kind = NodeId::Kind::Guid;
    s->authenticationToken.guid = randomGuid();
    s->channelId = channelId;
    s->timeout = timeout;
    s->name = std::move(name);
    s->lastUse = Session::Clock::now();
    sessions_.push_back(std::move(s));
    return *sessions_.back();
}

Session* SessionManager::byToken(const NodeId& authenticationToken) {
    for (auto& s : sessions_) {
        if (s->authenticationToken == authenticationToken) return s.get();
    }
    return nullptr;
}

void SessionManager::remove(NodeId authenticationToken) {
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const auto& s) { return s->authenticationToken == authenticationToken; }),
                    sessions_.end());
}

std::vector<Session*> SessionManager::all() {
    std::vector<Session*> out;
    for (auto& s : sessions_) out.push_back(s.get());
    return out;
}

}  // namespace opcua
