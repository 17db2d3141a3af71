#pragma once
// Which connection without a login gives way past the total of connections:
// the rule of shared/room/room_rule.h over the steps of a login.

#include "shared/room/room_rule.h"

namespace opcua {

// How far a connection got towards a login. `Silent`: nothing sent in its
// chance to (a third of the handshake time-out); `Fresh`: accepted a moment
// ago, nothing served yet.
enum class Progress { Silent, Fresh, HelloReceived, ChannelOpen, SessionCreated, LoggedIn };

using RoomCandidate = shared::room::Candidate<Progress>;
using RoomRule = shared::room::Rule<Progress, Progress::Fresh>;

}  // namespace opcua
