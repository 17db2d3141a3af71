#pragma once
// Bytes from OpenSSL's cryptographic random generator, for tokens, session
// ids and nonces. Any thread may call it.

#include <cstddef>
#include <string>

namespace opcua {

// Aborts when the generator fails: a guessable token is worse than no server.
std::string secureRandomBytes(std::size_t count);

}  // namespace opcua
