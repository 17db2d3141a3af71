/*
 * Picks the connection without a login that is closed for a newcomer, or none. The three rules at
 * the end share firstAhead, which returns the index of the candidate with the lowest key below the
 * newcomer's own; they differ in who may go and in the key. Held supplies the connection counts by
 * which two of the keys make crowded addresses give way first.
 */
#include "room_rule.h"

#include <tuple>
#include <unordered_map>

namespace opcua {

namespace {

using Clock = std::chrono::steady_clock;

bool heard(Progress p) { return p > Progress::Fresh; }

// Connections without a login per address, the newcomer's included.
class Held {
public:
    Held(std::span<const RoomCandidate> candidates, std::string_view newcomer) {
        for (const auto& c : candidates) ++count_[c.address];
        ++count_[newcomer];
    }
    // Negated, so that the address with the most connections sorts first.
    std::ptrdiff_t minus(std::string_view address) const { return -static_cast<std::ptrdiff_t>(count_.at(address)); }

private:
    std::unordered_map<std::string_view, std::size_t> count_;
};

// The candidate that `may` go and comes before the newcomer (accepted last)
// by `key`, first of all; none when the newcomer comes first.
template <class May, class Key>
std::optional<std::size_t> firstAhead(std::span<const RoomCandidate> candidates, Newcomer newcomer, May may, Key key) {
    const Held held(candidates, newcomer.address);
    // The latest possible time lets the newcomer lose ties. With byAddress and 2 connections at
    // its address, itself included, a candidate goes if its address holds 2 or more (-2 or less),
    // but not if it holds 1.
    auto best = key(RoomCandidate{newcomer.address, newcomer.progress, Clock::time_point::max(), false, false}, held);
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const RoomCandidate& c = candidates[i];
        if (c.progress == Progress::LoggedIn || (c.address == newcomer.address && !c.hadItsChance) || !may(c)) continue;
        if (auto k = key(c, held); k < best) {
            best = k;
            first = i;
        }
    }
    return first;
}

auto byProgress(const RoomCandidate& c, const Held& held) {
    return std::tuple(c.progress, held.minus(c.address), c.accepted);
}
auto byAddress(const RoomCandidate& c, const Held& held) { return std::tuple(held.minus(c.address), c.accepted); }

}  // namespace

std::optional<std::size_t> givesWayTo(std::span<const RoomCandidate> candidates, Newcomer newcomer) {
    // A Fresh newcomer thus displaces only Silent ones; one at HelloReceived can also displace
    // others at HelloReceived and, in the second pass, Fresh ones.
    auto asFar = [&](const RoomCandidate& c) {
        return c.progress < newcomer.progress || (c.progress == newcomer.progress && heard(c.progress));
    };
    auto i = firstAhead(candidates, newcomer, [&](const RoomCandidate& c) { return asFar(c) && c.progress != Progress::Fresh; },
                        byProgress);
    if (i) return i;
    return firstAhead(candidates, newcomer, [&](const RoomCandidate& c) { return asFar(c) && c.progress == Progress::Fresh; },
                      byAddress);
}

std::optional<std::size_t> trialGivesWayTo(std::span<const RoomCandidate> candidates, std::string_view address) {
    return firstAhead(candidates, {address, Progress::Fresh},
                      [](const RoomCandidate& c) { return c.onTrial && !heard(c.progress); }, byAddress);
}

std::optional<std::size_t> shareGivesWayTo(std::span<const RoomCandidate> candidates, std::string_view address) {
    // The newcomer, taken as logged in, comes after each of them.
    return firstAhead(candidates, {address, Progress::LoggedIn},
                      [address](const RoomCandidate& c) { return c.address == address; },
                      [](const RoomCandidate& c, const Held&) {
                          // False sorts before true: Silent goes first, then HelloReceived,
                          // ChannelOpen and SessionCreated, and Fresh last.
                          return std::tuple(c.progress == Progress::LoggedIn, c.progress == Progress::Fresh, c.progress,
                                            c.accepted);
                      });
}

}  // namespace opcua
