#pragma once
// The MQTT client id of an OPC UA session: "<program>_<pid>_<session id>",
// which is also the client id under which core sees the session's requests.

#include <string>
#include <string_view>

#include "opcua/types.h"

namespace varrow {

// The client id format built once at start: program file name (the last
// element of the name it was started under), "_", process id, "_". Safe to
// call from any thread once made; not changed after.
class ClientIdFormat {
public:
    ClientIdFormat(std::string_view programName, int processId);
    // At most 119 characters.
    std::string buildMqttClientId(const opcua::NodeId& session) const;
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// The last path element of `argv0` (after the last '/' or '\').
std::string programFileName(std::string_view argv0);

}  // namespace varrow
