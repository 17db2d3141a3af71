/*
 * Answers CreateSession. Everything that can refuse the request, from the endpoint and client
 * certificate to the session limits, runs before the session is created, so a refusal leaves no
 * session to undo. The new session is tied to the channel it came in on and holds the nonce and
 * client thumbprint that ActivateSession later checks. The response hands these identifiers and
 * the nonce to the client and, on a secured channel, signs what the client sent.
 */
#include <algorithm>

#include "crypto/random.h"
#include "opcua/encoding_ids.h"
#include "services/discovery.h"
#include "services/revise.h"
#include "services/services.h"
#include "services/session_room.h"

namespace opcua {

namespace {

// On a secured channel the session must name the channel's certificate and
// the application that certificate was issued to.
StatusCode checkClient(const SecureChannel& channel, const std::string& uri, const std::string& certificate,
                       const std::string& nonce) {
    const Certificate* remote = channel.remoteCertificate();
    // Without a remote certificate there is nothing to compare, so the nonce, certificate and URI
    // go unchecked.
    if (!remote) return status::Good;
    if (nonce.size() < kSessionNonceLength) return status::BadNonceInvalid;
    // Compares only as many bytes as the channel's certificate has, so a client may send a chain
    // with its own certificate first. A shorter value, including an empty one, does not match.
    if (certificate.compare(0, remote->der.size(), remote->der) != 0) return status::BadCertificateInvalid;
    if (remote->applicationUri != uri) return status::BadCertificateUriInvalid;
    return status::Good;
}

}  // namespace

StatusCode serveCreateSession(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::string clientUri = decodeApplicationDescription(d);
    d.string();  // server uri
    std::string endpointUrl = d.string();
    std::string name = d.string();
    std::string clientNonce = d.string();
    std::string clientCertificate = d.string();
    double requestedTimeout = d.f64();
    d.u32();  // max response message size: the HEL limits apply
    if (!d.ok()) return d.status();
    const SecureChannel& channel = *request.connection.channel;
    if (!core.endpointFor(channel)) return status::BadSecurityPolicyRejected;
    StatusCode client = checkClient(channel, clientUri, clientCertificate, clientNonce);
    if (isBad(client)) return client;
    // The limits go from the whole server down to this channel. The channel limit counts only
    // sessions not yet activated, so activating one frees its place.
    if (core.sessions.count() >= core.config.maxSessions) return status::BadTooManySessions;
    std::uint32_t channelId = channel.id();
    if (core.sessions.unactivatedOn(channelId) >= core.config.maxUnactivatedSessionsPerChannel) {
        return status::BadTooManySessions;
    }
    StatusCode room = makeRoomForUnactivated(core, request.connection.peer, channelId);
    if (isBad(room)) return room;

    // The client's wish is fitted to the configured range, and the response returns the revised
    // value so that the client knows which timeout applies.
    double timeoutMs = revisedInto(requestedTimeout, core.config.minSessionTimeoutMs, core.config.maxSessionTimeoutMs);
    Session& s = core.sessions.create(channelId, request.connection.peer,
                                      std::chrono::milliseconds(static_cast<std::int64_t>(timeoutMs)), name);
    // Each session has its own byte limit, and the budget is also given the server-wide counter.
    s.notificationBytes =
        std::make_unique<NotificationBudget>(core.config.maxNotificationBytesPerSession, &core.notificationBytes);
    // The client signs this nonce when it activates the session, so the value stored here must be
    // the one sent in the response.
    s.serverNonce = secureRandomBytes(kSessionNonceLength);
    // Stays empty on an unsecured channel. Activation reads an empty thumbprint as a session that
    // may be activated without a signature on such a channel.
    if (channel.remoteCertificate()) s.clientThumbprint = channel.remoteCertificate()->thumbprint;
    logf(*core.log, LogLevel::Info, LogCategory::Session, "session %s created (%s)", s.sessionId.toString().c_str(),
         name.c_str());

    beginResponse(response, encoding::CreateSessionResponse, request.header.requestHandle);
    response.nodeId(s.sessionId);
    response.nodeId(s.authenticationToken);
    response.f64(timeoutMs);
    response.string(s.serverNonce);
    const auto& own = core.security.certificate;
    if (own) response.string(own->der); else response.nullString();
    // A client that names no endpoint URL gets the endpoints for the URL known from its
    // connection.
    encodeEndpoints(response, core, endpointUrl.empty() ? request.connection.endpointUrl : endpointUrl);
    response.arrayLength(0);  // software certificates
    if (const SecurityPolicy* p = channel.policy()) {
        // Proves to the client that we hold the key of our certificate.
        response.string(p->asymmetricSignatureUri);
        // Signs the client's bytes exactly as received, certificate first and nonce second; the
        // client has to join them in the same order to verify.
        response.string(rsaSign(core.security.privateKey.get(), p->asymmetricSignature, clientCertificate + clientNonce));
    } else {
        // Algorithm and signature are both still written, as nulls, because the client expects the
        // two fields before the message size.
        response.nullString();
        response.nullString();
    }
    response.u32(core.config.maxMessageSize);
    return status::Good;
}

}  // namespace opcua
