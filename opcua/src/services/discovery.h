#pragma once
// Descriptions of this server as discovery and CreateSession return them.

#include <string>

#include "server_core.h"

namespace opcua {

// Reads an ApplicationDescription; returns its application URI.
std::string decodeApplicationDescription(Decoder& d);
void encodeApplicationDescription(Encoder& e, const ServerConfig& config, const std::string& discoveryUrl);
// The endpoints array, each endpoint with `endpointUrl` as the client asked for it.
void encodeEndpoints(Encoder& e, const ServerCore& core, const std::string& endpointUrl);

}  // namespace opcua
