#pragma once
// Which connection not yet logged in gives way once a server's total of
// connections is reached: the rule of the OPC UA layer and of vellit's
// coupler server. Pure: a server gathers the candidates under its own lock
// and closes the one chosen.
//
// A connection never gives way to one that has made less progress than it.
// Of those that may go, the least advanced go first, then those of the
// address holding the most, then the oldest; where the newcomer itself would
// come first, it goes instead. One not heard from yet but still within its
// chance to speak goes only after those, as its first message may be on its
// way. Of the newcomer's own address only one that has had its chance goes.
//
// `Progress` is an enum ordered by how far a connection got; `kFresh` is its
// value for one accepted a moment ago and not heard from yet, and every
// value below it is one that had its chance and sent nothing.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace shared::room {

template <class Progress>
struct Candidate {
  std::string_view address;
  Progress progress;
  std::chrono::steady_clock::time_point accepted;
  // Sent nothing in its chance, or did not get through the handshake in time.
  bool hadItsChance;
  // Let in past the total, to be judged once heard.
  bool onTrial;
};

// The connection room is made for, newer than every candidate.
template <class Progress>
struct Newcomer {
  std::string_view address;
  Progress progress;
};

template <class Progress, Progress kFresh>
class Rule {
 public:
  using Candidates = std::span<const Candidate<Progress>>;

  // The candidate that gives way to `newcomer`; none when the newcomer is to go.
  static std::optional<std::size_t> GivesWayTo(Candidates candidates, Newcomer<Progress> newcomer) {
    auto asFar = [&](const Candidate<Progress>& c) {
      return c.progress < newcomer.progress || (c.progress == newcomer.progress && Heard(c.progress));
    };
    if (auto i = FirstAhead(candidates, newcomer, [&](const auto& c) { return asFar(c) && c.progress != kFresh; },
                            ByProgress)) {
      return i;
    }
    return FirstAhead(candidates, newcomer, [&](const auto& c) { return asFar(c) && c.progress == kFresh; }, ByAddress);
  }

  // Past the share let in on trial: the one on trial, not heard yet, that
  // gives way to a newcomer from `address`.
  static std::optional<std::size_t> TrialGivesWayTo(Candidates candidates, std::string_view address) {
    return FirstAhead(candidates, Newcomer<Progress>{address, kFresh},
                      [](const auto& c) { return c.onTrial && !Heard(c.progress); }, ByAddress);
  }

  // Past its address's share: the one of `address` that had its chance and
  // gives way to a newer connection of its address, least advanced first.
  static std::optional<std::size_t> ShareGivesWayTo(Candidates candidates, std::string_view address) {
    std::optional<std::size_t> first;
    auto key = [](const Candidate<Progress>& c) { return std::tuple(c.progress == kFresh, c.progress, c.accepted); };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      if (c.address == address && c.hadItsChance && (!first || key(c) < key(candidates[*first]))) first = i;
    }
    return first;
  }

 private:
  static bool Heard(Progress p) { return p > kFresh; }

  // Connections not logged in per address, the newcomer's included.
  class Held {
   public:
    Held(Candidates candidates, std::string_view newcomer) {
      for (const auto& c : candidates) ++count_[c.address];
      ++count_[newcomer];
    }
    std::ptrdiff_t Minus(std::string_view address) const { return -static_cast<std::ptrdiff_t>(count_.at(address)); }

   private:
    std::unordered_map<std::string_view, std::size_t> count_;
  };

  static auto ByProgress(const Candidate<Progress>& c, const Held& held) {
    return std::tuple(c.progress, held.Minus(c.address), c.accepted);
  }
  static auto ByAddress(const Candidate<Progress>& c, const Held& held) {
    return std::tuple(held.Minus(c.address), c.accepted);
  }

  // The candidate that `may` go and comes before the newcomer (accepted
  // last) by `key`, first of all; none when the newcomer comes first.
  template <class May, class Key>
  static std::optional<std::size_t> FirstAhead(Candidates candidates, Newcomer<Progress> newcomer, May may, Key key) {
    const Held held(candidates, newcomer.address);
    auto best = key(Candidate<Progress>{newcomer.address, newcomer.progress,
                                        std::chrono::steady_clock::time_point::max(), false, false},
                    held);
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      if ((c.address == newcomer.address && !c.hadItsChance) || !may(c)) continue;
      if (auto k = key(c, held); k < best) {
        best = k;
        first = i;
      }
    }
    return first;
  }
};

}  // namespace shared::room
