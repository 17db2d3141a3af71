/*
 * Starts from the full endpoint list and only takes entries away, so a switch can't bring back
 * what another removed. Removal may change the order of the endpoints.
 */
#include "server/endpoints.h"

#include <algorithm>

namespace varrow {

namespace {

using opcua::Endpoint;
namespace policy = opcua::policy;

// Removing an entry moves the last one into its place.
template <class T, class Pred>
void removeMovingLast(std::vector<T>& list, Pred drop) {
    // The index stays put after a removal, because the entry moved in has not been tested yet.
    // Dropping A from A, B, C gives C, B, and C is tested next.
    for (std::size_t i = 0; i < list.size();) {
        if (drop(list[i])) {
            list[i] = std::move(list.back());
            list.pop_back();
        } else {
            ++i;
        }
    }
}

void dropPolicy(std::vector<Endpoint>& endpoints, const char* uri) {
    removeMovingLast(endpoints, [&](const Endpoint& e) { return e.securityPolicyUri == uri; });
}

}  // namespace

std::vector<Endpoint> offeredEndpoints(const Options& o) {
    std::vector<opcua::UserTokenPolicy> tokens{{kAnonymousPolicy, opcua::UserTokenType::Anonymous},
                                              {kUsernamePolicy, opcua::UserTokenType::UserName}};
    std::vector<Endpoint> endpoints = opcua::standardEndpoints(
        {policy::Basic128Rsa15, policy::Basic256, policy::Basic256Sha256, policy::Aes128Sha256RsaOaep}, tokens, true);
    if (!o.enableUnencrypted) {
        removeMovingLast(endpoints, [](const Endpoint& e) { return e.mode == opcua::MessageSecurityMode::None; });
    }
    // Without this switch both old policies go, whatever the single disable switches below say;
    // dropping an absent policy does nothing.
    if (!o.enableOutdatedSecurityPolicy) {
        dropPolicy(endpoints, policy::Basic128Rsa15);
        dropPolicy(endpoints, policy::Basic256);
    }
    if (o.disableBasic128) dropPolicy(endpoints, policy::Basic128Rsa15);
    if (o.disableBasic256) dropPolicy(endpoints, policy::Basic256);
    if (o.disableBasic256Sha256) dropPolicy(endpoints, policy::Basic256Sha256);
    // Each endpoint has its own token list, so the anonymous entry is taken from every one; the
    // user-name policy stays.
    if (!o.enableAnonymous) {
        for (auto& e : endpoints) {
            removeMovingLast(e.userTokenPolicies, [](const opcua::UserTokenPolicy& t) {
                return t.type == opcua::UserTokenType::Anonymous;
            });
        }
    }
    return endpoints;
}

}  // namespace varrow
