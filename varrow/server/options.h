#pragma once
// varrow's command line: varrow <server-certificate.der> <private-key.der> [options].

#include <string>
#include <vector>

#include "opcua/security.h"

namespace varrow {

struct Options {
    std::string certificateFile;
    std::string privateKeyFile;
    opcua::CertificateFolders folders;
    bool enableUnencrypted = false;
    bool enableOutdatedSecurityPolicy = false;
    bool disableBasic128 = false;
    bool disableBasic256 = false;
    bool disableBasic256Sha256 = false;
    bool enableTimestampCheck = false;
    bool enableAnonymous = false;
};

enum class ParseOutcome { Run, Help, Usage };

struct ParsedOptions {
    ParseOutcome outcome = ParseOutcome::Usage;
    Options options;
};

// "--help" or "-h" anywhere asks for help; fewer than two arguments, or a
// value before any folder option, is a usage error. A value after a folder
// option sets (or replaces) that kind of folder.
ParsedOptions parseOptions(const std::vector<std::string>& arguments);

// The usage text, one line each.
std::vector<std::string> usageLines();

}  // namespace varrow
