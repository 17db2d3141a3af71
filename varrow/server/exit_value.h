#pragma once
// The process exit value of a start-up step's status code: its low byte, or 1
// for a failure whose low byte is 0, so that no failure exits as success.

#include "opcua/status.h"

namespace varrow {

inline int exitValue(opcua::StatusCode code) {
    int low = static_cast<int>(code & 0xFF);
    return code != opcua::status::Good && low == 0 ? 1 : low;
}

}  // namespace varrow
