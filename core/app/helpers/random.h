#pragma once
// Random numbers and texts for passwords, keys and tokens, drawn from the
// kernel's cryptographic random source (never from a seeded generator).
// Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/result/result.h"

namespace core::helpers {

// Uniform over [min, max); min when the range is empty. Ends the process
// (fatal log) should the kernel's source ever fail: a predictable password or
// key would be worse than stopping.
int64_t RandomInt(int64_t min, int64_t max);

// `length` letters, each uniform over the 25 letters "a" to "y" ("z" never
// occurs: the letters are RandomInt('a', 'z')).
std::string RandomString(std::size_t length);

// `bytes` random bytes as 2 * bytes lower-case hexadecimal digits, high half
// first; the source's error when it fails.
Result<std::string> RandomHex(std::size_t bytes);

// A random UUID version 4 (RFC 4122) in its canonical form, lower case:
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Ends the process like RandomInt
// should the source fail.
std::string RandomUUID();

}  // namespace core::helpers
