#pragma once
// The endpoints varrow offers: every security policy of the layer in Sign and
// SignAndEncrypt plus the None endpoint, each with an anonymous and a
// user-name token policy, pruned by the command-line switches.

#include <vector>

#include "opcua/security.h"
#include "server/options.h"

namespace varrow {

inline constexpr const char* kUsernamePolicy = "open62541-username-policy";
inline constexpr const char* kAnonymousPolicy = "open62541-anonymous-policy";

// Passwords sent on the None endpoint must come encrypted (Basic256Sha256).
std::vector<opcua::Endpoint> offeredEndpoints(const Options& options);

}  // namespace varrow
