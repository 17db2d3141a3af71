/*
 * Looks each argument up in two tables that pair a spelling with a pointer to member, so one loop
 * can set any field. The outcome starts as Usage and becomes Run only after the loop has consumed
 * the whole list, which is why the early returns for bad input set nothing. A switch stands alone,
 * while a folder option selects the member that later values go to. The usage text is kept apart
 * from the tables, so a new row needs its own line there.
 */
#include "server/options.h"

#include <algorithm>

namespace varrow {

namespace {

struct Switch {
    const char* name;
    bool Options::*flag;
};

constexpr Switch kSwitches[] = {
    {"--enableUnencrypted", &Options::enableUnencrypted},
    {"--enableOutdatedSecurityPolicy", &Options::enableOutdatedSecurityPolicy},
    {"--disableBasic128", &Options::disableBasic128},
    {"--disableBasic256", &Options::disableBasic256},
    {"--disableBasic256Sha256", &Options::disableBasic256Sha256},
    {"--enableTimestampCheck", &Options::enableTimestampCheck},
    {"--enableAnonymous", &Options::enableAnonymous},
};

struct FolderOption {
    const char* name;
    std::string opcua::CertificateFolders::*folder;
};

constexpr FolderOption kFolders[] = {
    {"--trustlistFolder", &opcua::CertificateFolders::trust},
    {"--issuerlistFolder", &opcua::CertificateFolders::issuers},
    {"--revocationlistFolder", &opcua::CertificateFolders::revocation},
};

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        parsed.outcome = ParseOutcome::Help;
        return parsed;
    }
    // The list carries no program name: index 0 is already the certificate.
    if (arguments.size() < 2) return parsed;
    Options& o = parsed.options;
    o.certificateFile = arguments[0];
    o.privateKeyFile = arguments[1];
    // Stays set after a value and across switches, so in "--trustlistFolder a b" the value b
    // replaces a.
    std::string opcua::CertificateFolders::*current = nullptr;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        auto sw = std::find_if(std::begin(kSwitches), std::end(kSwitches), [&](const Switch& s) { return a == s.name; });
        if (sw != std::end(kSwitches)) {
            o.*(sw->flag) = true;
            continue;
        }
        auto folder =
            std::find_if(std::begin(kFolders), std::end(kFolders), [&](const FolderOption& f) { return a == f.name; });
        if (folder != std::end(kFolders)) {
            current = folder->folder;
            continue;
        }
        // The options may be partly filled on this return, so a caller must go by the outcome
        // before using them.
        if (!current) return parsed;
        o.folders.*current = a;
    }
    parsed.outcome = ParseOutcome::Run;
    return parsed;
}

std::vector<std::string> usageLines() {
    return {"Usage:",
            "varrow <server-certificate.der> <private-key.der>",
            "\t[--trustlistFolder <folder>]",
            "\t[--issuerlistFolder <folder>]",
            "\t[--revocationlistFolder <folder>]",
            "\t[--enableUnencrypted]",
            "\t[--enableOutdatedSecurityPolicy]",
            "\t[--disableBasic128]",
            "\t[--disableBasic256]",
            "\t[--disableBasic256Sha256]",
            "\t[--enableTimestampCheck]",
            "\t[--enableAnonymous]"};
}

}  // namespace varrow
