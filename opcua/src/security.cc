/*
 * Lists a server's endpoints: the one without security first, then Sign and SignAndEncrypt for
 * each given policy.
 */
#include "opcua/security.h"

namespace opcua {

std::vector<Endpoint> standardEndpoints(const std::vector<std::string>& policies,
                                        const std::vector<UserTokenPolicy>& tokens, bool encryptPasswords) {
    Endpoint none{policy::None, MessageSecurityMode::None, tokens};
    if (encryptPasswords) {
        // Only this endpoint's copy changes: its channel does not encrypt, so user name tokens
        // name their own policy.
        for (auto& t : none.userTokenPolicies) {
            if (t.type == UserTokenType::UserName) t.securityPolicyUri = policy::Basic256Sha256;
        }
    }
    std::vector<Endpoint> out{none};
    for (const auto& p : policies) {
        for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) out.push_back({p, mode, tokens});
    }
    return out;
}

}  // namespace opcua
