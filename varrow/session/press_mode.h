#pragma once
// The tool methods activate and deactivate: each call becomes a
// set_press_mode request to core on the calling session's MQTT client, under
// its client id, naming the tool's relay gateway when its state names one
// (a cloud core records the press mode under it and refuses a request
// without). Nothing waits for core's answer; the press mode shows in the
// tool's state topic.

#include "mirror/mirror.h"
#include "opcua/server.h"
#include "session/authentications.h"

namespace varrow {

// The method callback of ns=2;i=2028 and ns=2;i=2030. Runs on a serving
// thread of the server, one call at a time (see opcua/server.h); `space`,
// `mirror` and `authentications` must outlive the server.
opcua::StatusCode onMethodNodeCallBack(opcua::AddressSpace& space, Mirror& mirror, Authentications& authentications,
                                       const opcua::MethodCall& call);

// The request body: {"body": {"activate": <bool> }}, with "gateway" when one
// is given.
std::string pressModePayload(bool activate, const std::string& gateway);

}  // namespace varrow
