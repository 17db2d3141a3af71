// Which connection gives way to which past a server's total, as a table of
// progress, age and address.

#include "shared/room/room_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shared::room {
namespace {

// A handshake's steps, as the OPC UA layer counts them.
enum class P { Silent, Fresh, Hello, Open, Session };
using Rule = room::Rule<P, P::Fresh>;

// One connection already held when the newcomer arrives. The two flags default to false, so a row
// spells them out only where its outcome depends on them; a row that needs onTrial has to give
// hadItsChance as well, since the fields are filled in order.
struct Held {
    const char* address;
    P progress;
    // Age rather than a time point; the loop subtracts it from the current time, so 9 is older
    // than 5.
    int secondsAgo;
    bool hadItsChance = false;
    bool onTrial = false;
};

using Choice = std::function<std::optional<std::size_t>(std::span<const Candidate<P>>)>;

// Binds the newcomer to the question, leaving a function of the held connections alone. The
// capture copies the string_view, not its characters, so the address must outlive the table; the
// rows pass literals, which do.
Choice forNewcomer(std::string_view address, P progress) {
    return [=](std::span<const Candidate<P>> c) { return Rule::GivesWayTo(c, {address, progress}); };
}
// This question takes no progress for the newcomer, only its address.
Choice forNewcomerPastTrials(std::string_view address) {
    return [=](std::span<const Candidate<P>> c) { return Rule::TrialGivesWayTo(c, address); };
}
// With "a" as the newcomer, the row holding a Hello "a", a Silent "a" and a Silent "b" expects 1:
// "b" stays although it is older and just as silent.
Choice forNewcomerPastShare(std::string_view address) {
    return [=](std::span<const Candidate<P>> c) { return Rule::ShareGivesWayTo(c, address); };
}

struct Case {
    const char* name;
    std::vector<Held> held;
    Choice choice;
    // Position in held, counted from 0; nullopt means that nothing held goes and the newcomer is
    // the one to give way.
    std::optional<std::size_t> goes;
};

TEST(RoomRule, WhoGivesWayToWhom) {
    // Rows are independent and may be added in any order. For example, with "a" aged 9 and "b"
    // aged 5 and 1, all at Hello, a Hello from "c" expects 1: "b" holds two against one, so it
    // loses a connection although "a" is older, and of its two the older goes.
    const std::vector<Case> cases = {
        {"one not heard from yet closes a silent one", {{"a", P::Hello, 9}, {"b", P::Silent, 2, true}},
         forNewcomer("c", P::Fresh), 1},
        {"one not heard from yet closes none heard, nor another not heard yet",
         {{"a", P::Fresh, 9}, {"b", P::Hello, 9}}, forNewcomer("c", P::Fresh), std::nullopt},
        {"least progress first", {{"a", P::Hello, 9}, {"b", P::Silent, 1, true}},
         forNewcomer("c", P::Hello), 1},
        {"one within its chance only when no other may go",
         {{"a", P::Fresh, 9}, {"b", P::Hello, 1}}, forNewcomer("c", P::Hello), 1},
        {"one within its chance rather than the newcomer",
         {{"a", P::Fresh, 1}, {"b", P::Open, 9}}, forNewcomer("c", P::Hello), 0},
        {"never one further along", {{"a", P::Open, 9}, {"b", P::Session, 9, true}},
         forNewcomer("c", P::Hello), std::nullopt},
        {"as far along as the newcomer, it goes", {{"a", P::Open, 9}, {"b", P::Session, 1}},
         forNewcomer("c", P::Session), 0},
        {"of as far along, the address holding the most",
         {{"a", P::Hello, 9}, {"b", P::Hello, 5}, {"b", P::Hello, 1}},
         forNewcomer("c", P::Hello), 1},
        {"of addresses holding as many, the oldest",
         {{"a", P::Hello, 5}, {"b", P::Hello, 9}, {"c", P::Hello, 1}},
         forNewcomer("d", P::Hello), 1},
        {"of its own address only one that had its chance",
         {{"a", P::Hello, 9}, {"b", P::Hello, 5}, {"b", P::Hello, 4}},
         forNewcomer("a", P::Hello), 1},
        {"of its own address one that had its chance, oldest first",
         {{"a", P::Hello, 9, true}, {"b", P::Hello, 5}}, forNewcomer("a", P::Hello), 0},
        {"the newcomer of the address holding the most goes itself",
         {{"a", P::Hello, 9}, {"c", P::Hello, 5}}, forNewcomer("c", P::Hello), std::nullopt},
        {"the newcomer of the address holding the most, rather than one not heard yet",
         {{"a", P::Fresh, 9}, {"c", P::Open, 5}}, forNewcomer("c", P::Hello), std::nullopt},
        {"past the trials, one on trial not heard yet",
         {{"a", P::Fresh, 9}, {"b", P::Hello, 9, false, true}, {"c", P::Fresh, 1, false, true}},
         forNewcomerPastTrials("d"), 2},
        {"past the trials, of the address holding the most",
         {{"a", P::Fresh, 9, false, true}, {"b", P::Fresh, 5, false, true}, {"b", P::Fresh, 1, false, true}},
         forNewcomerPastTrials("c"), 1},
        {"past the trials, none of its own address within its chance", {{"a", P::Fresh, 9, false, true}},
         forNewcomerPastTrials("a"), std::nullopt},
        {"past the trials, the newcomer of the address holding the most goes itself",
         {{"a", P::Fresh, 9, false, true}, {"b", P::Hello, 9}, {"b", P::Hello, 8}},
         forNewcomerPastTrials("b"), std::nullopt},
        {"past the share, of its own address that had its chance, least progress first",
         {{"a", P::Hello, 9, true}, {"a", P::Silent, 2, true}, {"b", P::Silent, 9, true}},
         forNewcomerPastShare("a"), 1},
        {"past the share, none still moving", {{"a", P::Hello, 9}, {"b", P::Silent, 9, true}},
         forNewcomerPastShare("a"), std::nullopt},
    };
    // Taken once, so all ages count from the same instant and the order within a row cannot depend
    // on how fast the loop runs.
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        std::vector<Candidate<P>> candidates;
        for (const Held& h : c.held) {
            // Pushed in the order of held, which keeps the returned index comparable with goes.
            candidates.push_back({h.address, h.progress, now - std::chrono::seconds(h.secondsAgo), h.hadItsChance,
                                  h.onTrial});
        }
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name
        // tells which row failed. Comparing optionals keeps index 0 apart from nullopt.
        EXPECT_EQ(c.choice(candidates), c.goes) << c.name;
    }
}

}  // namespace
}  // namespace shared::room
