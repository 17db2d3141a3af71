#pragma once
// Which connection without a login gives way once the total of connections
// is reached. Pure: the server gathers the candidates under its state lock
// and closes the one chosen.
//
// A connection never gives way to one that has made less progress than it.
// Of those that may go, the least advanced go first, then those of the
// address holding the most, then the oldest; where the newcomer itself would
// come first, it goes instead. One not heard from yet but still within its
// chance to speak goes only after those, as its first message may be on its
// way. Of the newcomer's own address only one that has had its chance goes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace opcua {

// How far a connection got towards a login. `Silent`: nothing sent in its
// chance to (a third of the handshake time-out); `Fresh`: accepted a moment
// ago, nothing served yet.
enum class Progress { Silent, Fresh, HelloReceived, ChannelOpen, SessionCreated, LoggedIn };

struct RoomCandidate {
    std::string_view address;
    Progress progress;
    std::chrono::steady_clock::time_point accepted;
    // Sent nothing in its chance, or no login within the handshake time-out.
    bool hadItsChance;
    // Let in past the total, to be judged once heard.
    bool onTrial;
};

// The connection room is made for, newer than every candidate.
struct Newcomer {
    std::string_view address;
    Progress progress;
};

// The candidate that gives way to `newcomer`; none when the newcomer is to go.
std::optional<std::size_t> givesWayTo(std::span<const RoomCandidate> candidates, Newcomer newcomer);

// Past the share let in on trial: the one on trial, not heard yet, that
// gives way to a newcomer from `address`.
std::optional<std::size_t> trialGivesWayTo(std::span<const RoomCandidate> candidates, std::string_view address);

// Past its address's share: the one of `address` that had its chance and
// gives way to a newer connection of its address.
std::optional<std::size_t> shareGivesWayTo(std::span<const RoomCandidate> candidates, std::string_view address);

}  // namespace opcua
