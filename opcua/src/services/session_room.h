#pragma once
// Which unactivated session makes room for a new one. Sessions never
// activated hold slots without a login; past the creating peer address's
// share of them or past their total, one that no activation waits on is
// closed, so that a client churning CreateSession only ever closes its own
// and a user's session lives from its CreateSession to its ActivateSession:
// - the creator's address has one: one of that address (past the total,
//   not its only one within its grace, unless the creating channel's);
// - else (past the total): one of the address holding the most, where a
//   session within its grace counts only when its address holds more than
//   one.
// Within the address: the creating channel's, else of its channel that
// created the most (the one churning); past the grace before within it,
// oldest first.
// Under the exclusive state lock.

#include <string>

#include "server_core.h"

namespace opcua {

// Good when a session may be created on `channelId` from `peer`, having
// closed one where needed; BadTooManySessions when none may go.
StatusCode makeRoomForUnactivated(ServerCore& core, const std::string& peer, std::uint32_t channelId);

}  // namespace opcua
