#include <algorithm>

#include "crypto/random.h"
#include "opcua/encoding_ids.h"
#include "services/discovery.h"
#include "services/services.h"

namespace opcua {

namespace {
constexpr std::size_t kNonceLength = 32;

void skipApplicationDescription(Decoder& d) {
    d.string();
    d.string();
    d.localizedText();
    d.u32();
    d.string();
    d.string();
    d.stringArray();
}
}  // namespace

StatusCode serveCreateSession(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    skipApplicationDescription(d);
    d.string();  // server uri
    std::string endpointUrl = d.string();
    std::string name = d.string();
    d.string();  // client nonce
    d.string();  // client certificate
    double requestedTimeout = d.f64();
    d.u32();  // max response message size: the HEL limits apply
    if (!d.ok()) return d.status();
    if (!core.config.advertiseUnsecuredEndpoint) return status::BadSecurityPolicyRejected;
    if (core.sessions.count() >= core.config.maxSessions) return status::BadTooManySessions;
    std::uint32_t channelId = request.connection.channel->id();
    if (core.sessions.unactivatedOn(channelId) >= core.config.maxUnactivatedSessionsPerChannel) {
        return status::BadTooManySessions;
    }

    double timeoutMs = std::clamp(requestedTimeout, core.config.minSessionTimeoutMs, core.config.maxSessionTimeoutMs);
    Session& s = core.sessions.create(channelId,
                                      std::chrono::milliseconds(static_cast<std::int64_t>(timeoutMs)), name);
    logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s created (%s)", s.sessionId.toString().c_str(),
         name.c_str());

    beginResponse(response, encoding::CreateSessionResponse, request.header.requestHandle);
    response.nodeId(s.sessionId);
    response.nodeId(s.authenticationToken);
    response.f64(timeoutMs);
    response.string(secureRandomBytes(kNonceLength));
    response.nullString();  // server certificate
    encodeEndpoints(response, core.config, endpointUrl.empty() ? request.connection.endpointUrl : endpointUrl);
    response.arrayLength(0);  // software certificates
    response.nullString();    // signature algorithm
    response.nullString();    // signature
    response.u32(core.config.maxMessageSize);
    return status::Good;
}

}  // namespace opcua
