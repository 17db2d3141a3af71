#pragma once
// The broker's gateway key file of a cloud installation: one line
// "<gateway identifier>:<key>\n" per gateway, the key 64 lower-case hex
// digits from the system's random source; the broker authenticates each
// gateway's bridge with it (TLS-PSK). The keys live in the `gateways` rows
// too; the file is derived from them and rebuilt whole at every cloud start.
//
// Every change rewrites the whole file: the new text goes to a temporary
// file beside it, which is flushed, synced and renamed over the old one, so
// the broker never reads half a file. One process-wide lock serialises the
// changes. After a successful change the broker is told to reread the file
// (mosquitto/reload.h); a failed reload is logged at WARNING only, as the
// file takes effect at the broker's next reload anyway.
//
// Paths are relative to the working directory. Any thread.

#include <string>

#include "shared/result/result.h"

namespace core::cloud {

inline constexpr const char* kGatewayPSKFile = "vol/certs/gateways_psk";

// A new key for the gateway, its line appended to the file. The file must
// exist (the start-up's rebuild makes it). An identifier that cannot stand
// in a line (empty, ":" or a line break) is refused.
Result<std::string> AddGatewayPSK(const std::string& identifier);
// Removes every line of the gateway, leaving lines of other identifiers
// that merely begin alike ("ab" leaves "abc").
Status DeleteGatewayPSK(const std::string& identifier);
// Rewrites the file from the `gateways` rows, in the database's order,
// making the folder when missing; a gateway without a key gets one and has
// it saved. A gateway whose key cannot be made or saved is logged at ERROR
// and left out. The rows' read error leaves the file unchanged.
Status RepairPSKFile();

}  // namespace core::cloud
