// Client certificate checks against the folders (fail closed, reloaded on
// change, key usage), endpoints pruned by the server key's length, and
// passwords refused in clear where the token policy asks for encryption.

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/trust_list.h"
#include "live_server.h"
#include "services/discovery.h"
#include "test_certificates.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;
using testing::TestCertificates;

namespace fs = std::filesystem;

// A certificate that does not parse records a test failure and comes back as null, so callers have
// to check the pointer before they dereference it.
std::shared_ptr<const Certificate> load(const TestCertificates& certs, const std::string& name) {
    auto c = parseCertificate(certs.read(name + ".der"));
    EXPECT_TRUE(c.ok());
    return c.ok() ? c.value() : nullptr;
}

// One `TrustList` is asked again after each change to its folder. Building a new list for each
// step would pass even if the folder were read only at construction.
TEST(TrustListTest, FailsClosedAndFollowsTheFolder) {
    TestCertificates certs;
    ASSERT_TRUE(certs.make("client"));
    ASSERT_TRUE(certs.make("nousage", 2048, false));
    auto client = load(certs, "client");
    auto noUsage = load(certs, "nousage");
    ASSERT_TRUE(client && noUsage);

    // Having no trust folder named and naming one that does not exist end the same way: the check
    // itself fails, which is a different answer from a certificate that is merely not in the
    // folder.
    EXPECT_EQ(TrustList({}).verify(*client, {}), status::BadSecurityChecksFailed) << "no trust folder";
    EXPECT_EQ(TrustList({certs.dir + "/missing", "", ""}).verify(*client, {}), status::BadSecurityChecksFailed);

    std::string trust = certs.dir + "/trust";
    fs::create_directory(trust);
    // The trust folder exists but is still empty here, so the answer becomes "untrusted". The
    // issuers folder named beside it was never created, and that alone does not turn the answer
    // into a failed check.
    TrustList list({trust, certs.dir + "/no-issuers", ""});
    EXPECT_EQ(list.verify(*client, {}), status::BadCertificateUntrusted);
    fs::copy_file(certs.dir + "/client.der", trust + "/client.der");
    EXPECT_EQ(list.verify(*client, {}), status::Good) << "read again after the copy";
    // Placed in the trust folder so that being unknown is not what gets it refused; the status
    // must name its use. It is copied as PEM where the client's was DER.
    fs::copy_file(certs.dir + "/nousage.pem", trust + "/nousage.pem");
    EXPECT_EQ(list.verify(*noUsage, {}), status::BadCertificateUseNotAllowed);
    // The other certificate stays behind, so this shows the loss of one entry and not an emptied
    // folder.
    fs::remove(trust + "/client.der");
    EXPECT_EQ(list.verify(*client, {}), status::BadCertificateUntrusted) << "read again after the removal";
}

struct EndpointSummary {
    std::string policy;
    std::uint32_t mode;
};

// Asks for the endpoints over an open channel and reads the reply by hand. Fields are consumed in
// wire order, and those not kept must still be read, or every later field would be taken from the
// wrong place.
std::vector<EndpointSummary> endpoints(RawClient& client) {
    std::string body;
    Encoder e(body);
    // A null URL, no locales and no transport profiles: an empty profile list filters nothing, so
    // the reply names all endpoints the server offers.
    e.nullString();
    e.arrayLength(0);
    e.arrayLength(0);
    testing::RawReply reply = client.request(encoding::GetEndpointsRequest, body);
    Decoder d(reply.body, DecodeLimits{});
    testing::CoreFixture::replyHeader(d);
    std::vector<EndpointSummary> out(d.arrayLength());
    for (auto& s : out) {
        d.string();  // url
        decodeApplicationDescription(d);
        d.string();  // certificate
        s.mode = d.u32();
        s.policy = d.string();
        // Skips the user token policies, five fields each. The length is read once in the loop's
        // initialiser, because reading it moves the decoder on.
        for (std::uint32_t i = 0, n = d.arrayLength(); i < n; ++i) {
            d.string();
            d.u32();
            d.string();
            d.string();
            d.string();
        }
        // The transport profile and the security level end an endpoint; the next one starts right
        // after them.
        d.string();
        d.byte();
    }
    EXPECT_TRUE(d.ok());
    return out;
}

const std::vector<std::string> kAllPolicies{policy::Basic128Rsa15, policy::Basic256, policy::Basic256Sha256,
                                            policy::Aes128Sha256RsaOaep, policy::Aes256Sha256RsaPss};

// A server configuration with the certificate `name` and the key `key`.
ServerConfig withCertificate(AccessControl& access, const TestCertificates& certs, const std::string& name,
                             const std::string& key) {
    // Certificate and key are named separately so that a test can pair a certificate with a
    // foreign key. The configuration holds only a pointer to `access`, which therefore has to
    // outlive any server made from it.
    ServerConfig config;
    config.accessControl = &access;
    config.certificate = certs.read(name + ".der");
    config.privateKey = certs.read(key + ".key.der");
    return config;
}

// Five policies are configured with a 1024-bit key. Those requiring at least 2048 bits drop out,
// leaving `None` once and the two older policies twice each. The comparison covers order and
// repeats too.
TEST(SecurityConfig, PoliciesTheKeyLengthDoesNotFitAreNotOffered) {
    TestCertificates certs;
    ASSERT_TRUE(certs.make("small", 1024));
    testing::AllowAll access;
    ServerConfig config = withCertificate(access, certs, "small", "small");
    config.endpoints = standardEndpoints(kAllPolicies, {{"username", UserTokenType::UserName}}, true);
    LiveServer server(config);
    ASSERT_NE(server.port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.openChannel());
    std::vector<std::string> offered;
    for (const auto& e : endpoints(client)) offered.push_back(e.policy);
    EXPECT_EQ(offered, (std::vector<std::string>{policy::None, policy::Basic128Rsa15, policy::Basic128Rsa15,
                                                 policy::Basic256, policy::Basic256}));
}

// Calls `Server::create` directly, since no server is meant to run. Both pairs are sound on their
// own, so the mismatch is the only thing wrong.
TEST(SecurityConfig, AKeyOfAnotherCertificateIsAConfigurationError) {
    TestCertificates certs;
    ASSERT_TRUE(certs.make("one"));
    ASSERT_TRUE(certs.make("two"));
    testing::AllowAll access;
    EXPECT_EQ(Server::create(withCertificate(access, certs, "one", "two")).status(), status::BadConfigurationError);
}

// Both activations use the same session: the refused password leaves it usable, and the anonymous
// token then succeeds. The status blames the token and not the user, so the refusal is about how
// the password was sent.
TEST(SecurityConfig, APasswordInClearIsRefusedWhereEncryptionIsAsked) {
    TestCertificates certs;
    ASSERT_TRUE(certs.make("server"));
    testing::AllowAll access;
    ServerConfig config = withCertificate(access, certs, "server", "server");
    config.endpoints = standardEndpoints(
        {policy::Basic256Sha256}, {{"anonymous", UserTokenType::Anonymous}, {"username", UserTokenType::UserName}},
        true);
    LiveServer server(config);
    ASSERT_NE(server.port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.openChannel());
    NodeId session = client.createSession();
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(client.activate(session, "alice", "secret"), status::BadIdentityTokenInvalid);
    EXPECT_EQ(client.activate(session), status::Good) << "anonymous needs no secret";
}

}  // namespace
}  // namespace opcua
