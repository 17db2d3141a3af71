#pragma once
// The field-bus session: the client id (and platform) of the last log-in
// with the configured field-bus user name and password. Process memory
// only, empty at start. The record is shared by all request tasks and read
// and written as a whole under one lock (a leaf: nothing else is taken
// while it is held).

#include <optional>
#include <string>
#include <string_view>

namespace core::services::fieldbus {

// Both ethercat_username and ethercat_password are configured.
bool AuthEnabled();
// The pair equals the configured one, compared in constant time.
bool AuthenticateFieldbus(std::string_view email, std::string_view password);
// Records the client and its platform; two empty texts end the session.
void SetFieldbusSession(std::string clientId, std::string platform);
// The recorded client id is not empty and equals `clientId`.
bool IsFieldbusSession(std::string_view clientId);
// For the recorded client: its platform, or "fieldbus" when that is empty,
// read together with the client id; none for any other client id.
std::optional<std::string> SessionPlatform(std::string_view clientId);

}  // namespace core::services::fieldbus
