/*
 * Runs argument lists through parseOptions and checks the outcome, the stored values and the
 * endpoints derived from them by offeredEndpoints. The remaining tests cover the MQTT client ids
 * and the mapping of status codes to process exit values. Nothing here opens a file or a socket,
 * so the file names are mere placeholders.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/client_id.h"
#include "server/endpoints.h"
#include "server/exit_value.h"

namespace varrow {
namespace {

using opcua::MessageSecurityMode;
namespace policy = opcua::policy;

// Help is recognised even behind both file names. A third plain word is an error because no folder
// switch came before it to say where it belongs.
TEST(OptionsTest, HelpAnywhereWinsAndMissingFilesAreUsageErrors) {
    EXPECT_EQ(parseOptions({"-h"}).outcome, ParseOutcome::Help);
    EXPECT_EQ(parseOptions({"c.der", "k.der", "--help"}).outcome, ParseOutcome::Help);
    EXPECT_EQ(parseOptions({}).outcome, ParseOutcome::Usage);
    EXPECT_EQ(parseOptions({"c.der"}).outcome, ParseOutcome::Usage);
    EXPECT_EQ(parseOptions({"c.der", "k.der", "stray"}).outcome, ParseOutcome::Usage);
}

// "a" and "b" both follow --trustlistFolder, so "b" replaces "a". The folder switches may come in
// any order and with other switches between them.
TEST(OptionsTest, FolderValuesGoToTheKindLastNamedAndALaterValueReplaces) {
    auto parsed = parseOptions({"c.der", "k.der", "--trustlistFolder", "a", "b", "--enableAnonymous",
                                "--revocationlistFolder", "r", "--issuerlistFolder", "i"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::Run);
    EXPECT_EQ(parsed.options.certificateFile, "c.der");
    EXPECT_EQ(parsed.options.privateKeyFile, "k.der");
    EXPECT_EQ(parsed.options.folders.trust, "b");
    EXPECT_EQ(parsed.options.folders.revocation, "r");
    EXPECT_EQ(parsed.options.folders.issuers, "i");
    EXPECT_TRUE(parsed.options.enableAnonymous);
    EXPECT_FALSE(parsed.options.enableUnencrypted);
}

// Reduces each endpoint to its policy and mode and sorts the pairs, so the tests don't depend on
// the order in which endpoints are offered.
std::vector<std::pair<std::string, MessageSecurityMode>> offered(const std::vector<std::string>& switches) {
    std::vector<std::string> args{"c.der", "k.der"};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<std::pair<std::string, MessageSecurityMode>> out;
    for (const auto& e : offeredEndpoints(parseOptions(args).options)) out.emplace_back(e.securityPolicyUri, e.mode);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(OptionsTest, SwitchesPruneTheEndpoints) {
    using P = std::pair<std::string, MessageSecurityMode>;
    auto both = [](const char* p) { return std::vector<P>{{p, MessageSecurityMode::Sign}, {p, MessageSecurityMode::SignAndEncrypt}}; };
    auto join = [](std::vector<std::vector<P>> parts) {
        std::vector<P> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        std::sort(all.begin(), all.end());
        return all;
    };
    // Two policies in two modes each make four endpoints by default.
    EXPECT_EQ(offered({}), join({both(policy::Basic256Sha256), both(policy::Aes128Sha256RsaOaep)}));
    // None comes in a single mode, so this makes 1 + 3 * 2 = 7. --disableBasic256 must not remove
    // Basic256Sha256, whose name begins the same way.
    EXPECT_EQ(offered({"--enableUnencrypted", "--enableOutdatedSecurityPolicy", "--disableBasic256"}),
              join({{{policy::None, MessageSecurityMode::None}}, both(policy::Basic128Rsa15),
                    both(policy::Basic256Sha256), both(policy::Aes128Sha256RsaOaep)}));
    EXPECT_EQ(offered({"--disableBasic256Sha256"}), join({both(policy::Aes128Sha256RsaOaep)}));
}

// Every endpoint offered has to carry the user name policy alone; enabling anonymous access adds a
// second one to each.
TEST(OptionsTest, OnlyTheUserNamePolicyIsOfferedUnlessAnonymousIsEnabled) {
    for (const auto& e : offeredEndpoints(parseOptions({"c", "k"}).options)) {
        ASSERT_EQ(e.userTokenPolicies.size(), 1u);
        EXPECT_EQ(e.userTokenPolicies[0].policyId, kUsernamePolicy);
    }
    for (const auto& e : offeredEndpoints(parseOptions({"c", "k", "--enableAnonymous"}).options)) {
        EXPECT_EQ(e.userTokenPolicies.size(), 2u);
    }
}

TEST(OptionsTest, ClientIdsFollowTheProgramNameAndAreCut) {
    EXPECT_EQ(programFileName("/usr/bin/varrow"), "varrow");
    EXPECT_EQ(programFileName("C:\\x\\varrow.exe"), "varrow.exe");
    ClientIdFormat ids("varrow", 42);
    EXPECT_EQ(ids.buildMqttClientId(opcua::NodeId::num(1, 7)), "varrow_42_ns=1;i=7");
    // Uncut, this would be 10 characters of prefix, 7 of "ns=1;s=" and 300 of name, 317 in all; it
    // is cut to 119.
    EXPECT_EQ(ids.buildMqttClientId(opcua::NodeId::str(1, std::string(300, 'x'))).size(), 119u);
    // The prefix has a lower limit of its own, so a long program name still leaves room for the
    // part that tells sessions apart.
    EXPECT_LE(ClientIdFormat(std::string(200, 'p'), 1).prefix().size(), 98u);
}

// Exit values keep only the low byte on common systems. 0x80020000 ends in 00 and would look like
// success, so it becomes 1; 0x80010005 keeps its 5.
TEST(OptionsTest, NoFailureExitsAsSuccess) {
    EXPECT_EQ(exitValue(opcua::status::Good), 0);
    EXPECT_EQ(exitValue(0x80020000), 1);
    EXPECT_EQ(exitValue(0x800B0001), 1);
    EXPECT_EQ(exitValue(0x80010005), 5);
}

}  // namespace
}  // namespace varrow
