#include <algorithm>

#include "crypto/random.h"
#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

struct TokenKind {
    std::uint32_t encoding;
    UserTokenType type;
};
constexpr TokenKind kTokenKinds[] = {
    {encoding::AnonymousIdentityToken, UserTokenType::Anonymous},
    {encoding::UserNameIdentityToken, UserTokenType::UserName},
    {encoding::X509IdentityToken, UserTokenType::Certificate},
    {encoding::IssuedIdentityToken, UserTokenType::IssuedToken},
};

struct SignatureData {
    std::string algorithm;
    std::string signature;
};

SignatureData decodeSignature(Decoder& d) {
    SignatureData s;
    s.algorithm = d.string();
    s.signature = d.string();
    return s;
}

const UserTokenPolicy* tokenPolicy(const Endpoint& endpoint, const UserIdentity& identity) {
    for (const auto& p : endpoint.userTokenPolicies) {
        if (p.type == identity.type && p.policyId == identity.policyId) return &p;
    }
    return nullptr;
}

// The password of an encrypted user-name token: RSA with our key, holding a
// length, the password and the session's last server nonce. False when it
// does not decrypt or carries another nonce.
bool decryptPassword(const ServerCore& core, const SecurityPolicy& policy, const Session& session,
                     std::string& password) {
    std::string plain;
    if (!rsaDecrypt(core.security.privateKey.get(), policy.asymmetricEncryption, password, plain)) return false;
    Decoder d(plain, DecodeLimits{});
    std::uint32_t length = d.u32();
    const std::size_t nonceSize = session.serverNonce.size();
    if (!d.ok() || length < nonceSize || length > d.remaining()) return false;
    std::string_view secret = std::string_view(plain).substr(4, length);
    if (!sameBytes(secret.substr(length - nonceSize), session.serverNonce)) return false;
    password.assign(secret.substr(0, length - nonceSize));
    return true;
}

// Decodes the identity token against the endpoint's token policies. A
// missing token counts as anonymous. A password in clear is accepted only
// where the token policy resolves to SecurityPolicy None.
UserIdentity decodeIdentity(const ServerCore& core, const Endpoint& endpoint, const SecureChannel& channel,
                            const Session& session, const ExtensionObject& token) {
    UserIdentity identity;
    if (token.encoding != 1) return identity;
    for (const auto& kind : kTokenKinds) {
        if (token.typeId == NodeId::num(0, kind.encoding)) identity.type = kind.type;
    }
    Decoder d(token.body, core.decodeLimits);
    identity.policyId = d.string();
    const UserTokenPolicy* offered = tokenPolicy(endpoint, identity);
    if (!offered) return identity;
    if (identity.type == UserTokenType::Anonymous) {
        identity.decoded = d.ok();
    } else if (identity.type == UserTokenType::UserName) {
        identity.userName = d.string();
        identity.password = d.string();
        std::string algorithm = d.string();
        if (!d.ok()) return identity;
        std::string_view policyUri = offered->securityPolicyUri.empty() ? channel.policyUri()
                                                                        : std::string_view(offered->securityPolicyUri);
        const SecurityPolicy* policy = findSecurityPolicy(policyUri);
        if (!policy) {
            identity.decoded = algorithm.empty();
        } else {
            identity.decoded = algorithm == policy->asymmetricEncryptionUri &&
                               decryptPassword(core, *policy, session, identity.password);
        }
        if (!identity.decoded) identity.password.clear();
    }
    return identity;
}

// On a secured channel the client proves it holds its certificate's key by
// signing our certificate and our last nonce, and it must be the client that
// created the session.
StatusCode checkClientSignature(const ServerCore& core, const SecureChannel& channel, const Session& session,
                                const SignatureData& signature) {
    const SecurityPolicy* p = channel.policy();
    // A session made on a secured channel does not move to an unsecured one.
    if (!p) return session.clientThumbprint.empty() ? status::Good : status::BadSecurityModeInsufficient;
    const Certificate& remote = *channel.remoteCertificate();
    if (session.clientThumbprint != remote.thumbprint) return status::BadApplicationSignatureInvalid;
    std::string signedData = core.security.certificate->der + session.serverNonce;
    if (signature.algorithm != p->asymmetricSignatureUri ||
        !rsaVerify(remote.publicKey.get(), p->asymmetricSignature, signedData, signature.signature)) {
        return status::BadApplicationSignatureInvalid;
    }
    return status::Good;
}

bool sameUser(const Session& session, const UserIdentity& identity) {
    return session.identityType == identity.type && session.userName == identity.userName;
}

// Closes the oldest sessions of the identity until one more fits its share.
void makeRoomForUser(ServerCore& core, const Session& session, const PendingActivation& a) {
    std::vector<Session*> same = core.sessions.activatedAs(a.identityType, a.userName);
    std::erase(same, &session);
    for (std::size_t i = 0; i + core.config.maxSessionsPerUser <= same.size(); ++i) {
        core.closeSession(*same[i], "closed for a newer session of its user");
    }
}

// The session runs as the new identity from here; the earlier one ends.
void applyActivation(ServerCore& core, Session& session, const PendingActivation& a) {
    makeRoomForUser(core, session, a);
    if (session.activated) core.config.accessControl->closeSession(session.sessionId, session.context);
    session.context = a.context;
    session.activated = true;
    session.identityType = a.identityType;
    session.userName = a.userName;
    session.channelId = a.channelId;
    logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s activated", session.sessionId.toString().c_str());
}

void encodeActivateResponse(Encoder& response, const Session& session, std::uint32_t requestHandle) {
    beginResponse(response, encoding::ActivateSessionResponse, requestHandle);
    response.string(session.serverNonce);
    response.arrayLength(0);  // results
    response.arrayLength(0);  // diagnostic infos
}
}  // namespace

StatusCode serveActivateSession(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    SignatureData clientSignature = decodeSignature(d);
    std::uint32_t certificates = d.arrayLength(8);
    for (std::uint32_t i = 0; i < certificates; ++i) decodeSignature(d);
    d.stringArray();  // locale ids
    ExtensionObject token = d.extensionObject();
    decodeSignature(d);  // user token signature: only for certificate tokens, which are refused
    if (!d.ok()) return d.status();

    Session& session = *request.session;
    // One login at a time: a second one would use up the nonce the first is answered with.
    if (session.activation) return status::BadInvalidState;
    const SecureChannel& channel = *request.connection.channel;
    std::uint32_t channelId = channel.id();
    // Only the creator may activate first; a session moves to another channel
    // only as the same user.
    if (!session.activated && session.channelId != channelId) return status::BadSecureChannelIdInvalid;
    const Endpoint* endpoint = core.endpointFor(channel);
    if (!endpoint) return status::BadSecurityPolicyRejected;
    StatusCode signature = checkClientSignature(core, channel, session, clientSignature);
    if (isBad(signature)) return signature;
    UserIdentity identity = decodeIdentity(core, *endpoint, channel, session, token);
    // Each attempt uses up the nonce, so a captured token cannot be replayed.
    session.serverNonce = secureRandomBytes(kSessionNonceLength);
    if (!identity.decoded) {
        logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s: identity token refused",
             session.sessionId.toString().c_str());
        return status::BadIdentityTokenInvalid;
    }
    if (session.activated && session.channelId != channelId && !sameUser(session, identity)) {
        return status::BadIdentityChangeNotSupported;
    }
    bool onThisChannel = session.activated && session.channelId == channelId;
    if (!onThisChannel && core.sessions.activatedOn(channelId) >= core.config.maxSessionsPerChannel) {
        return status::BadTooManySessions;
    }
    auto pending = std::make_shared<PendingActivation>();
    pending->authenticationToken = session.authenticationToken;
    pending->requestId = request.requestId;
    pending->requestHandle = request.header.requestHandle;
    pending->channelId = channelId;
    pending->identityType = identity.type;
    pending->userName = identity.userName;
    pending->deadline = Session::Clock::now() + core.config.activationTimeout;
    ActivationDone done = [queue = core.activations, pending](StatusCode result) { queue->push(pending, result); };
    // No lock is held here: the hook may start a login round trip.
    StatusCode result = core.config.accessControl->activateSession(session.sessionId, identity, pending->context, done);
    if (result == status::GoodCompletesAsynchronously) {
        session.activation = std::move(pending);
        request.deferred = true;
        return status::Good;
    }
    if (isBad(result)) return result;
    applyActivation(core, session, *pending);
    request.connection.channel->allowFullMessageSize();
    encodeActivateResponse(response, session, request.header.requestHandle);
    return status::Good;
}

void finishActivation(ServerCore& core, Session& session, StatusCode result) {
    std::shared_ptr<PendingActivation> a = std::move(session.activation);
    if (!a) return;
    std::string reply;
    if (isBad(result)) {
        if (a->context) core.config.accessControl->closeSession(session.sessionId, a->context);
        reply = encodeServiceFault(a->requestHandle, result);
    } else {
        applyActivation(core, session, *a);
        Encoder e(reply);
        encodeActivateResponse(e, session, a->requestHandle);
    }
    Connection* c = core.connectionOf ? core.connectionOf(a->channelId) : nullptr;
    if (!c || !c->channel) return;
    if (!isBad(result)) c->channel->allowFullMessageSize();
    c->channel->send(a->requestId, reply, c->out);
}

void serveFinishedActivations(ServerCore& core) {
    for (auto& [activation, result] : core.activations->take()) {
        Session* session = core.sessions.byToken(activation->authenticationToken);
        // A session closed or timed out meanwhile has given the context back already.
        if (session && session->activation == activation) finishActivation(core, *session, result);
    }
}

}  // namespace opcua
