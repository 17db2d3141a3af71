#pragma once
// A user-name login over a RawClient's channel as the benchmark clients make
// it: CreateSession, then ActivateSession with the password encrypted with
// the server's certificate when the server sends one (RSA-OAEP).

#include <string>

#include "crypto/primitives.h"
#include "live_server.h"

namespace opcua::testing {

inline constexpr const char* kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

// The password as an encrypted user-name token carries it: length, password
// and server nonce, RSA-OAEP with the server's key.
inline std::string encryptedPassword(const std::string& password, const RawClient::CreatedSession& created) {
    auto cert = parseCertificate(created.serverCertificate);
    if (!cert.ok()) return {};
    std::string plain;
    Encoder e(plain);
    e.u32(static_cast<std::uint32_t>(password.size() + created.serverNonce.size()));
    e.raw(password);
    e.raw(created.serverNonce);
    return rsaEncrypt(cert.value()->publicKey.get(), RsaPadding::OaepSha1, plain);
}

// The activated session, or a null token when a step failed.
inline RawClient::CreatedSession logInUser(RawClient& client, const std::string& user, const std::string& password,
                                           const std::string& policy, double sessionTimeoutMs = 60000) {
    RawClient::CreatedSession created = client.createSessionReply(nullptr, sessionTimeoutMs);
    if (created.authenticationToken.isNull()) return created;
    bool encrypt = !created.serverCertificate.empty();
    std::string sent = encrypt ? encryptedPassword(password, created) : password;
    if (client.activate(created.authenticationToken, user, sent, policy, encrypt ? kRsaOaep : "") != status::Good) {
        created.authenticationToken = {};
    }
    return created;
}

}  // namespace opcua::testing
