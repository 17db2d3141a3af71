#pragma once
// The information model of the plant: the object types KYVLocation (a
// location), KYVDatenhalter (a tool, the radio module that carries the
// sensors) and KYVSensor, their members, the tool's methods activate and
// deactivate, and the reference type providesInputTo, all in the model
// namespace, which must come out as index 2.
//
// Call once, on the thread that owns the server, before anything is served.

#include <cstdint>

#include "opcua/address_space.h"
#include "opcua/status.h"

namespace varrow {

inline constexpr std::uint16_t kModelNamespace = 2;
inline constexpr const char* kModelNamespaceUri = "http://kyv-systems.de/UA/GasSprings/";

// Node ids of the model (namespace 2).
namespace model {
inline constexpr std::uint32_t KYVSensor = 1001;
inline constexpr std::uint32_t KYVDatenhalter = 2014;
inline constexpr std::uint32_t activate = 2028;
inline constexpr std::uint32_t activateInputArguments = 2029;
inline constexpr std::uint32_t deactivate = 2030;
inline constexpr std::uint32_t deactivateInputArguments = 2031;
inline constexpr std::uint32_t providesInputTo = 4001;
inline constexpr std::uint32_t KYVLocation = 20031;
}  // namespace model

// Builds the model into `space`. Good when every node was added and finished,
// else the code of the first step that failed; nothing is undone then.
opcua::StatusCode kyv_system(opcua::AddressSpace& space);

}  // namespace varrow
