#include <algorithm>

#include "crypto/random.h"
#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {
constexpr std::size_t kNonceLength = 32;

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

// A missing token counts as anonymous. Only user-name tokens without
// encryption (the channel has none) are decoded beyond their policy id.
UserIdentity decodeIdentity(const ExtensionObject& token, const DecodeLimits& limits) {
    UserIdentity identity;
    if (token.encoding != 1) return identity;
    for (const auto& kind : kTokenKinds) {
        if (token.typeId == NodeId::num(0, kind.encoding)) identity.type = kind.type;
    }
    Decoder d(token.body, limits);
    identity.policyId = d.string();
    if (identity.type == UserTokenType::UserName) {
        identity.userName = d.string();
        identity.password = d.string();
        std::string encryption = d.string();
        identity.decoded = d.ok() && encryption.empty();
    } else if (identity.type == UserTokenType::Anonymous) {
        identity.decoded = d.ok();
    }
    return identity;
}

bool offered(const ServerConfig& config, const UserIdentity& identity) {
    return std::any_of(config.userTokenPolicies.begin(), config.userTokenPolicies.end(), [&](const auto& p) {
        return p.type == identity.type && p.policyId == identity.policyId;
    });
}

bool sameUser(const Session& session, const UserIdentity& identity) {
    return session.identityType == identity.type && session.userName == identity.userName;
}

void skipSignature(Decoder& d) {
    d.string();
    d.string();
}
}  // namespace

StatusCode serveActivateSession(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    skipSignature(d);
    std::uint32_t certificates = d.arrayLength(8);
    for (std::uint32_t i = 0; i < certificates; ++i) skipSignature(d);
    d.stringArray();  // locale ids
    ExtensionObject token = d.extensionObject();
    skipSignature(d);
    if (!d.ok()) return d.status();

    Session& session = *request.session;
    std::uint32_t channelId = request.connection.channel->id();
    // Only the creator may activate first; a session moves to another channel
    // only as the same user.
    if (!session.activated && session.channelId != channelId) return status::BadSecureChannelIdInvalid;
    UserIdentity identity = decodeIdentity(token, core.decodeLimits);
    if (!identity.decoded || !offered(core.config, identity)) {
        logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s: identity token refused",
             session.sessionId.toString().c_str());
        return status::BadIdentityTokenInvalid;
    }
    if (session.activated && session.channelId != channelId && !sameUser(session, identity)) {
        return status::BadIdentityChangeNotSupported;
    }
    // The hook may block (a login round trip); no lock is held here.
    void* context = nullptr;
    StatusCode result = core.config.accessControl->activateSession(session.sessionId, identity, context);
    if (isBad(result)) return result;
    // The identity of the earlier activation ends here.
    if (session.activated) core.config.accessControl->closeSession(session.sessionId, session.context);
    session.context = context;
    session.activated = true;
    session.identityType = identity.type;
    session.userName = identity.userName;
    session.channelId = channelId;
    request.connection.channel->allowFullMessageSize();
    logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s activated", session.sessionId.toString().c_str());

    beginResponse(response, encoding::ActivateSessionResponse, request.header.requestHandle);
    response.string(secureRandomBytes(kNonceLength));
    response.arrayLength(0);  // results
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
