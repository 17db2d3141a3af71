#include "services/discovery.h"

#include <algorithm>

#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {
constexpr const char* kTransportBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr std::uint32_t kApplicationTypeServer = 0;

// The URL the client connected with, else the one it named in the request.
std::string echoedUrl(const Request& request, const std::string& requested) {
    return requested.empty() ? request.connection.endpointUrl : requested;
}
}  // namespace

std::string decodeApplicationDescription(Decoder& d) {
    std::string uri = d.string();
    d.string();         // product uri
    d.localizedText();  // name
    d.u32();            // type
    d.string();         // gateway server
    d.string();         // discovery profile
    d.stringArray();    // discovery urls
    return uri;
}

void encodeApplicationDescription(Encoder& e, const ServerConfig& config, const std::string& discoveryUrl) {
    e.string(config.applicationUri);
    e.string(config.productUri);
    e.localizedText({"", config.applicationName});
    e.u32(kApplicationTypeServer);
    e.nullString();  // gateway server
    e.nullString();  // discovery profile
    e.stringArray({discoveryUrl});
}

// Higher for stronger endpoints: encryption over signing, then the policy's
// place in the table (strongest first).
std::uint8_t securityLevel(const Endpoint& endpoint) {
    if (endpoint.mode == MessageSecurityMode::None) return 0;
    auto policies = securityPolicies();
    std::size_t rank = 0;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        if (policies[i].uri == endpoint.securityPolicyUri) rank = policies.size() - i;
    }
    return static_cast<std::uint8_t>((endpoint.mode == MessageSecurityMode::SignAndEncrypt ? 20 : 10) + rank);
}

void encodeEndpoints(Encoder& e, const ServerCore& core, const std::string& endpointUrl) {
    const ServerConfig& config = core.config;
    e.arrayLength(config.endpoints.size());
    for (const auto& endpoint : config.endpoints) {
        e.string(endpointUrl);
        encodeApplicationDescription(e, config, endpointUrl);
        // Also on the None endpoint: clients encrypt passwords with it.
        if (core.security.certificate) e.string(core.security.certificate->der); else e.nullString();
        e.u32(static_cast<std::uint32_t>(endpoint.mode));
        e.string(endpoint.securityPolicyUri);
        e.arrayLength(endpoint.userTokenPolicies.size());
        for (const auto& p : endpoint.userTokenPolicies) {
            e.string(p.policyId);
            e.u32(static_cast<std::uint32_t>(p.type));
            e.nullString();  // issued token type
            e.nullString();  // issuer endpoint
            if (p.securityPolicyUri.empty()) e.nullString(); else e.string(p.securityPolicyUri);
        }
        e.string(kTransportBinary);
        e.byte(securityLevel(endpoint));
    }
}

StatusCode serveGetEndpoints(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::string url = d.string();
    d.stringArray();  // locale ids
    std::vector<std::string> profiles = d.stringArray();
    if (!d.ok()) return d.status();
    beginResponse(response, encoding::GetEndpointsResponse, request.header.requestHandle);
    // Every endpoint has the one transport profile; a filter without it leaves none.
    if (!profiles.empty() && std::find(profiles.begin(), profiles.end(), kTransportBinary) == profiles.end()) {
        response.arrayLength(0);
        return status::Good;
    }
    encodeEndpoints(response, core, echoedUrl(request, url));
    return status::Good;
}

StatusCode serveFindServers(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::string url = d.string();
    d.stringArray();  // locale ids
    std::vector<std::string> serverUris = d.stringArray();
    if (!d.ok()) return d.status();
    bool wanted = serverUris.empty();
    for (const auto& uri : serverUris) wanted = wanted || uri == core.config.applicationUri;
    beginResponse(response, encoding::FindServersResponse, request.header.requestHandle);
    response.arrayLength(wanted ? 1 : 0);
    if (wanted) encodeApplicationDescription(response, core.config, echoedUrl(request, url));
    return status::Good;
}

}  // namespace opcua
