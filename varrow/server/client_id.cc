/*
 * Builds ids from a fixed prefix plus the session's node id, cutting both to a length limit.
 */
#include "server/client_id.h"

namespace varrow {

namespace {
constexpr std::size_t kMaxPrefix = 98;
constexpr std::size_t kMaxClientId = 119;
}  // namespace

std::string programFileName(std::string_view argv0) {
    std::size_t slash = argv0.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

ClientIdFormat::ClientIdFormat(std::string_view programName, int processId)
    : prefix_(std::string(programName) + "_" + std::to_string(processId) + "_") {
    // Cutting the prefix to 98 leaves at least 21 of the 119 characters for the session id, which
    // tells clients apart.
    if (prefix_.size() > kMaxPrefix) prefix_.resize(kMaxPrefix);
}

std::string ClientIdFormat::buildMqttClientId(const opcua::NodeId& session) const {
    std::string id = prefix_ + session.toString();
    if (id.size() > kMaxClientId) id.resize(kMaxClientId);
    return id;
}

}  // namespace varrow
