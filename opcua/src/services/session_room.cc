#include "services/session_room.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace opcua {

namespace {

constexpr std::uint32_t kNoChannel = 0;  // channel ids start at 1

// Within one address: the creating channel's first, then of the channel
// that created the most (the one churning), past the grace before within
// it, oldest first.
Session* addressVictim(const SessionManager& manager, const std::vector<Session*>& sessions,
                       std::uint32_t creatingChannel, Session::Clock::time_point graceStart) {
    auto key = [&](const Session* s) {
        return std::tuple(s->channelId != creatingChannel, -static_cast<long>(manager.createdOn(s->channelId)),
                          s->created > graceStart, s->created);
    };
    auto it = std::min_element(sessions.begin(), sessions.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
    return it == sessions.end() ? nullptr : *it;
}

// From other addresses: of the address holding the most, where a session
// within its grace counts only when its address holds more than one.
Session* otherVictim(const SessionManager& manager, const std::vector<Session*>& all,
                     Session::Clock::time_point graceStart) {
    std::unordered_map<std::string, std::size_t> perPeer;
    for (const Session* s : all) ++perPeer[s->peer];
    const Session* pick = nullptr;
    auto key = [&](const Session* s) { return std::tuple(-static_cast<long>(perPeer[s->peer]), s->created); };
    for (const Session* s : all) {
        bool eligible = perPeer[s->peer] > 1 || s->created <= graceStart;
        if (eligible && (!pick || key(s) < key(pick))) pick = s;
    }
    if (!pick) return nullptr;
    std::vector<Session*> sameAddress;
    for (Session* s : all) {
        if (s->peer == pick->peer) sameAddress.push_back(s);
    }
    return addressVictim(manager, sameAddress, kNoChannel, graceStart);
}

}  // namespace

StatusCode makeRoomForUnactivated(ServerCore& core, const std::string& peer, std::uint32_t channelId) {
    const ServerConfig& c = core.config;
    // A login in progress is left to finish.
    auto waiting = [](const Session* s) { return s->activation != nullptr; };
    while (true) {
        std::vector<Session*> own = core.sessions.unactivatedFrom(&peer);
        std::vector<Session*> all = core.sessions.unactivatedFrom(nullptr);
        const bool ownShareUsed = own.size() >= c.maxUnactivatedSessionsPerClient;
        if (!ownShareUsed && all.size() < c.maxUnactivatedSessions) return status::Good;
        std::erase_if(own, waiting);
        std::erase_if(all, waiting);
        const auto graceStart = Session::Clock::now() - c.unactivatedSessionGrace;
        // Past the total, the address's lone session within its grace is
        // another client's login under way, not the churn's.
        if (!ownShareUsed && own.size() == 1 && own[0]->channelId != channelId && own[0]->created > graceStart) {
            own.clear();
        }
        Session* victim = nullptr;
        if (!own.empty()) {
            victim = addressVictim(core.sessions, own, channelId, graceStart);
        } else if (!ownShareUsed) {
            victim = otherVictim(core.sessions, all, graceStart);
        }
        if (!victim) return status::BadTooManySessions;
        core.closeSession(*victim, "closed for a newer session before its activation");
    }
}

}  // namespace opcua
