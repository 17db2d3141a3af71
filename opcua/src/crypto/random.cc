/*
 * Fills a string of the requested length from OpenSSL's RAND_bytes and ends the process on
 * failure.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace opcua {

std::string secureRandomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) std::abort();
    return out;
}

}  // namespace opcua
