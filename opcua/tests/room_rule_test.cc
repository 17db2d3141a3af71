// Which connection without a login gives way to which, as a table of
// progress, age and address.

#include "room_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace opcua {
namespace {

using P = Progress;

// An existing connection as a table row gives it. The test turns `secondsAgo` into a point in
// time, so a larger number means an older connection. A row that leaves out the two flags
// describes a connection that is still within its chance and not on trial.
struct Held {
    const char* address;
    Progress progress;
    int secondsAgo;
    // Set by hand and not worked out from `secondsAgo`: a row with age 9 and no flag is old and
    // still within its chance. This lets the table vary age and chance separately.
    bool hadItsChance = false;
    bool onTrial = false;
};

using Choice = std::function<std::optional<std::size_t>(std::span<const RoomCandidate>)>;

// The returned function keeps a view of the address, not a copy, so the text must outlive the
// `Choice`. The string literals in the table do. The progress given here is the newcomer's own,
// which the rule weighs against that of the held ones.
Choice forNewcomer(std::string_view address, Progress progress) {
    return [=](std::span<const RoomCandidate> c) { return givesWayTo(c, {address, progress}); };
}
// This rule is given the newcomer's address but no progress, so a row can vary only who the
// newcomer is and what is held.
Choice forNewcomerPastTrials(std::string_view address) {
    return [=](std::span<const RoomCandidate> c) { return trialGivesWayTo(c, address); };
}
// Again only the address is passed, since the rows for this rule expect a choice from the
// newcomer's own address alone.
Choice forNewcomerPastShare(std::string_view address) {
    return [=](std::span<const RoomCandidate> c) { return shareGivesWayTo(c, address); };
}

// `goes` is an index into `held`, counted from 0, so adding or reordering held entries means
// changing it as well. `std::nullopt` says that no held connection gives way, which leaves the
// newcomer without a place made for it.
struct Case {
    const char* name;
    std::vector<Held> held;
    Choice choice;
    std::optional<std::size_t> goes;
};

// Runs each row through its own rule. The rows build on each other: progress decides first, then
// how many connections an address holds, then age, so a change to one rule can turn several rows.
TEST(RoomRule, WhoGivesWay) {
    // Two rows traced: with "a" aged 9 and "b" aged 5 and 1, all at the same progress, index 1
    // goes, because "b" holds two and its older one is 5 seconds old, although "a" is older still.
    // With "a" and "c" holding one each and a newcomer from "c", nobody goes: counting the
    // newcomer, "c" has two and is the fullest.
    const std::vector<Case> cases = {
        {"one not heard from yet closes a silent one", {{"a", P::HelloReceived, 9}, {"b", P::Silent, 2, true}},
         forNewcomer("c", P::Fresh), 1},
        {"one not heard from yet closes none heard, nor another not heard yet",
         {{"a", P::Fresh, 9}, {"b", P::HelloReceived, 9}}, forNewcomer("c", P::Fresh), std::nullopt},
        {"least progress first", {{"a", P::HelloReceived, 9}, {"b", P::Silent, 1, true}},
         forNewcomer("c", P::HelloReceived), 1},
        {"one within its chance only when no other may go",
         {{"a", P::Fresh, 9}, {"b", P::HelloReceived, 1}}, forNewcomer("c", P::HelloReceived), 1},
        {"one within its chance rather than the newcomer",
         {{"a", P::Fresh, 1}, {"b", P::ChannelOpen, 9}}, forNewcomer("c", P::HelloReceived), 0},
        {"never one further along", {{"a", P::ChannelOpen, 9}, {"b", P::SessionCreated, 9, true}},
         forNewcomer("c", P::HelloReceived), std::nullopt},
        {"as far along as the newcomer, it goes", {{"a", P::ChannelOpen, 9}, {"b", P::SessionCreated, 1}},
         forNewcomer("c", P::SessionCreated), 0},
        {"never one logged in", {{"a", P::LoggedIn, 9, true}}, forNewcomer("c", P::SessionCreated), std::nullopt},
        {"of as far along, the address holding the most",
         {{"a", P::HelloReceived, 9}, {"b", P::HelloReceived, 5}, {"b", P::HelloReceived, 1}},
         forNewcomer("c", P::HelloReceived), 1},
        {"of addresses holding as many, the oldest",
         {{"a", P::HelloReceived, 5}, {"b", P::HelloReceived, 9}, {"c", P::HelloReceived, 1}},
         forNewcomer("d", P::HelloReceived), 1},
        {"of its own address only one that had its chance",
         {{"a", P::HelloReceived, 9}, {"b", P::HelloReceived, 5}, {"b", P::HelloReceived, 4}},
         forNewcomer("a", P::HelloReceived), 1},
        {"of its own address one that had its chance, oldest first",
         {{"a", P::HelloReceived, 9, true}, {"b", P::HelloReceived, 5}}, forNewcomer("a", P::HelloReceived), 0},
        {"the newcomer of the address holding the most goes itself",
         {{"a", P::HelloReceived, 9}, {"c", P::HelloReceived, 5}}, forNewcomer("c", P::HelloReceived), std::nullopt},
        {"the newcomer of the address holding the most, rather than one not heard yet",
         {{"a", P::Fresh, 9}, {"c", P::ChannelOpen, 5}}, forNewcomer("c", P::HelloReceived), std::nullopt},
        {"past the trials, one on trial not heard yet",
         {{"a", P::Fresh, 9}, {"b", P::HelloReceived, 9, false, true}, {"c", P::Fresh, 1, false, true}},
         forNewcomerPastTrials("d"), 2},
        {"past the trials, of the address holding the most",
         {{"a", P::Fresh, 9, false, true}, {"b", P::Fresh, 5, false, true}, {"b", P::Fresh, 1, false, true}},
         forNewcomerPastTrials("c"), 1},
        {"past the trials, none of its own address within its chance", {{"a", P::Fresh, 9, false, true}},
         forNewcomerPastTrials("a"), std::nullopt},
        {"past the trials, the newcomer of the address holding the most goes itself",
         {{"a", P::Fresh, 9, false, true}, {"b", P::HelloReceived, 9}, {"b", P::HelloReceived, 8}},
         forNewcomerPastTrials("b"), std::nullopt},
        {"past the share, of its own address that had its chance, least progress first",
         {{"a", P::HelloReceived, 9, true}, {"a", P::Silent, 2, true}, {"b", P::Silent, 9, true}},
         forNewcomerPastShare("a"), 1},
        {"past the share, none still moving", {{"a", P::HelloReceived, 9}, {"b", P::Silent, 9, true}},
         forNewcomerPastShare("a"), std::nullopt},
    };
    // Read once, so that ages within a row differ by exactly the seconds written in it.
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        // Filled in the order of `held`, which is what makes the index returned by the rule
        // comparable with `goes`.
        std::vector<RoomCandidate> candidates;
        for (const Held& h : c.held) {
            candidates.push_back({h.address, h.progress, now - std::chrono::seconds(h.secondsAgo), h.hadItsChance,
                                  h.onTrial});
        }
        // A failed expectation does not stop the loop, so one run reports every row that is wrong,
        // each by its name.
        EXPECT_EQ(c.choice(candidates), c.goes) << c.name;
    }
}

}  // namespace
}  // namespace opcua
