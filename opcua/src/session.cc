/*
 * Keeps the server's sessions in one vector, in order of creation, and finds, counts and removes
 * them by scanning it. The manager owns the sessions and hands out plain pointers and references,
 * which hold until remove drops the session. Beside the vector, createdOn_ counts the sessions
 * made per channel.
 */
#include "session.h"

#include <algorithm>
#include <cstring>

#include "crypto/random.h"

namespace opcua {

// The session keeps ownership; the pointer ends with the subscription. Null when the id isn't one
// of this session's.
Subscription* Session::subscription(std::uint32_t id) {
    for (auto& s : subscriptions) {
        if (s->id == id) return s.get();
    }
    return nullptr;
}

std::size_t Session::monitoredItemCount() const {
    std::size_t n = 0;
    for (const auto& s : subscriptions) n += s->items.size();
    return n;
}

SessionManager::SessionManager(std::uint16_t sessionNamespace) : sessionNamespace_(sessionNamespace) {}

// Fills the fields from 16 random bytes, split 4 + 2 + 2 + 8. Byte order doesn't matter, as the
// bytes are random.
Guid SessionManager::randomGuid() {
    std::string bytes = secureRandomBytes(16);
    Guid g;
    std::memcpy(&g.data1, bytes.data(), 4);
    std::memcpy(&g.data2, bytes.data() + 4, 2);
    std::memcpy(&g.data3, bytes.data() + 6, 2);
    std::memcpy(g.data4.data(), bytes.data() + 8, 8);
    return g;
}

Session& SessionManager::create(std::uint32_t channelId, std::string peer, std::chrono::milliseconds timeout,
                               std::string name) {
    auto s = std::make_unique<Session>();
    s->sessionId.ns = sessionNamespace_;
    s->sessionId.kind = NodeId::Kind::Guid;
    // The session id and the token are drawn separately, so knowing the id tells nothing about the
    // token that byToken accepts.
    s->sessionId.guid = randomGuid();
    s->authenticationToken.kind = NodeId::Kind::Guid;
    s->authenticationToken.guid = randomGuid();
    s->channelId = channelId;
    s->peer = std::move(peer);
    s->timeout = timeout;
    s->name = std::move(name);
    s->created = s->lastUse = Session::Clock::now();
    // remove doesn't lower this count: it is the number of sessions ever made on the channel,
    // which shows a channel that keeps creating them.
    ++createdOn_[channelId];
    sessions_.push_back(std::move(s));
    // Stays valid as the vector grows, since the vector moves the owning pointers and not the
    // sessions.
    return *sessions_.back();
}

Session* SessionManager::byToken(const NodeId& authenticationToken) {
    for (auto& s : sessions_) {
        if (s->authenticationToken == authenticationToken) return s.get();
    }
    return nullptr;
}

// Takes the token by value: a caller may pass the session's own, and a reference to it would
// dangle while the session is erased. An unknown token changes nothing.
void SessionManager::remove(NodeId authenticationToken) {
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const auto& s) { return s->authenticationToken == authenticationToken; }),
                    sessions_.end());
}

std::size_t SessionManager::unactivatedOn(std::uint32_t channelId) const {
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return !s->activated && s->channelId == channelId;
    }));
}

// Uses find, so asking about a channel without sessions gives 0 and adds no entry.
std::size_t SessionManager::createdOn(std::uint32_t channelId) const {
    auto it = createdOn_.find(channelId);
    return it == createdOn_.end() ? 0 : it->second;
}

std::size_t SessionManager::activatedOn(std::uint32_t channelId) const {
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return s->activated && s->channelId == channelId;
    }));
}

// A null peer selects every address.
std::vector<Session*> SessionManager::unactivatedFrom(const std::string* peer) {
    // Sessions are kept in the order they were made.
    std::vector<Session*> out;
    for (auto& s : sessions_) {
        if (!s->activated && (!peer || s->peer == *peer)) out.push_back(s.get());
    }
    return out;
}

// Type and name must both match, so the same name under another token type is a different user.
std::vector<Session*> SessionManager::activatedAs(UserTokenType type, const std::string& userName) {
    // Sessions are kept in the order they were made.
    std::vector<Session*> out;
    for (auto& s : sessions_) {
        if (s->activated && s->identityType == type && s->userName == userName) out.push_back(s.get());
    }
    return out;
}

// A copy of the list, so the caller can remove sessions while going through it, as long as it
// doesn't use the pointer of one already removed.
std::vector<Session*> SessionManager::all() {
    std::vector<Session*> out;
    for (auto& s : sessions_) out.push_back(s.get());
    return out;
}

}  // namespace opcua
