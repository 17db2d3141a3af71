#include "services/discovery.h"

#include <algorithm>

#include "opcua/encoding_ids.h"
#include "services/services.h"

namespace opcua {

namespace {
constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kTransportBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr std::uint32_t kApplicationTypeServer = 0;
constexpr std::uint32_t kSecurityModeNone = 1;

// The URL the client connected with, else the one it named in the request.
std::string echoedUrl(const Request& request, const std::string& requested) {
    return requested.empty() ? request.connection.endpointUrl : requested;
}
}  // namespace

void encodeApplicationDescription(Encoder& e, const ServerConfig& config, const std::string& discoveryUrl) {
    e.string(config.applicationUri);
    e.string(config.productUri);
    e.localizedText({"", config.applicationName});
    e.u32(kApplicationTypeServer);
    e.nullString();  // gateway server
    e.nullString();  // discovery profile
    e.stringArray({discoveryUrl});
}

void encodeEndpoints(Encoder& e, const ServerConfig& config, const std::string& endpointUrl) {
    e.arrayLength(config.advertiseUnsecuredEndpoint ? 1 : 0);
    if (!config.advertiseUnsecuredEndpoint) return;
    e.string(endpointUrl);
    encodeApplicationDescription(e, config, endpointUrl);
    e.nullString();  // server certificate
    e.u32(kSecurityModeNone);
    e.string(kPolicyNone);
    e.arrayLength(config.userTokenPolicies.size());
    for (const auto& p : config.userTokenPolicies) {
        e.string(p.policyId);
        e.u32(static_cast<std::uint32_t>(p.type));
        e.nullString();  // issued token type
        e.nullString();  // issuer endpoint
        e.nullString();  // security policy: the channel's
    }
    e.string(kTransportBinary);
    e.byte(0);  // security level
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
    encodeEndpoints(response, core.config, echoedUrl(request, url));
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
