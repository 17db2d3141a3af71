// A read load of our own for the benchmarks, on the layer's codec, so that
// the server and not the client sets the pace: SESSIONS sessions over a
// connection each (SecurityPolicy None), each logged in with a user name
// (the password encrypted with the server's certificate when the server
// sends one), read the node ids listed in FILE (text notation, one a line)
// in one Read per request, with PIPELINE requests in flight per session.
//
//   opcua_read_client --port N --user NAME --password PW [--policy ID]
//                     --nodes FILE [--sessions N] [--pipeline N] [--seconds S]
//
// Prints "READY <nodes>" once every session reads them, starts on a line of
// standard input, and prints "READS <requests> <values> <seconds>" at the end.
// Exits 1 when a step or a reply fails.
//
// Threads: main and one per session; they share only the start flag, the
// counters and the result, all atomics.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"
#include "user_login.h"

namespace {

using namespace opcua;
using opcua::testing::RawClient;

constexpr auto kFirstReadWait = std::chrono::seconds(10);

struct Settings {
    std::uint16_t port = 0;
    std::string user, password, policy = "username", nodesFile;
    int sessions = 1;
    int pipeline = 1;
    double seconds = 10;
};

// "ns=2;i=17", "i=85", "ns=1;s=text"; false for anything else.
bool parseNodeId(const std::string& text, NodeId& id) {
    std::uint16_t ns = 0;
    std::string_view rest = text;
    if (rest.starts_with("ns=")) {
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return false;
        ns = static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(3, semicolon - 3))));
        rest.remove_prefix(semicolon + 1);
    }
    if (rest.starts_with("i=")) {
        id = NodeId::num(ns, static_cast<std::uint32_t>(std::stoul(std::string(rest.substr(2)))));
    } else if (rest.starts_with("s=")) {
        id = NodeId::str(ns, std::string(rest.substr(2)));
    } else {
        return false;
    }
    return true;
}

// Whether a Read reply answers every node with a Good value.
bool goodRead(const testing::RawReply& reply, std::size_t count) {
    if (reply.serviceResult != status::Good) return false;
    Decoder d(reply.body, DecodeLimits{});
    testing::CoreFixture::replyHeader(d);
    if (d.arrayLength() != count) return false;
    DataValue first = d.dataValue();
    return d.ok() && first.status == status::Good && !first.value.isEmpty();
}

struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> requests{0};
};

void runSession(const Settings& s, const std::string& body, std::size_t count, Shared& shared) {
    RawClient client;
    RawClient::CreatedSession created;
    bool up = client.connect(s.port) && client.openChannel() &&
              !(created = testing::logInUser(client, s.user, s.password, s.policy)).authenticationToken.isNull();
    // What a session may see can arrive a little after its activation.
    auto readyBy = std::chrono::steady_clock::now() + kFirstReadWait;
    while (up && !goodRead(client.request(encoding::ReadRequest, body, created.authenticationToken), count)) {
        up = std::chrono::steady_clock::now() < readyBy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "read_client: a session did not open\n");
        shared.failed = true;
    }
    ++shared.ready;
    while (!shared.go && !shared.failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (shared.failed) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(s.seconds);
    const NodeId& token = created.authenticationToken;
    for (int i = 0; i < s.pipeline; ++i) client.sendRequest(encoding::ReadRequest, body, token);
    std::uint64_t done = 0;
    for (int inFlight = s.pipeline; inFlight > 0; --inFlight) {
        if (!goodRead(client.receiveReply(), count)) {
            std::fprintf(stderr, "read_client: a read failed\n");
            shared.failed = true;
            return;
        }
        ++done;
        if (std::chrono::steady_clock::now() < deadline) {
            client.sendRequest(encoding::ReadRequest, body, token);
            ++inFlight;
        }
    }
    shared.requests += done;
}

bool parseArgs(int argc, char** argv, Settings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") s.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--user") s.user = value;
        else if (key == "--password") s.password = value;
        else if (key == "--policy") s.policy = value;
        else if (key == "--nodes") s.nodesFile = value;
        else if (key == "--sessions") s.sessions = std::stoi(value);
        else if (key == "--pipeline") s.pipeline = std::stoi(value);
        else if (key == "--seconds") s.seconds = std::stod(value);
        else return false;
    }
    return s.port != 0 && !s.nodesFile.empty() && s.sessions > 0 && s.pipeline > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parseArgs(argc, argv, s)) {
        std::fprintf(stderr, "usage: opcua_read_client --port N --user U --password P [--policy ID] --nodes FILE "
                             "[--sessions N] [--pipeline N] [--seconds S]\n");
        return 2;
    }
    std::vector<NodeId> nodes;
    std::ifstream in(s.nodesFile);
    for (std::string line; std::getline(in, line);) {
        NodeId id;
        if (line.empty()) continue;
        if (!parseNodeId(line, id)) {
            std::fprintf(stderr, "read_client: not a node id: %s\n", line.c_str());
            return 2;
        }
        nodes.push_back(std::move(id));
    }
    if (nodes.empty()) return 2;
    const std::string body = RawClient::readBody(nodes);
    Shared shared;
    std::vector<std::thread> sessions;
    for (int i = 0; i < s.sessions; ++i) {
        sessions.emplace_back([&] { runSession(s, body, nodes.size(), shared); });
    }
    while (shared.ready < s.sessions) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!shared.failed) {
        std::printf("READY %zu\n", nodes.size());
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    auto started = std::chrono::steady_clock::now();
    shared.go = true;
    for (auto& t : sessions) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (shared.failed) return 1;
    std::uint64_t requests = shared.requests;
    std::printf("READS %llu %llu %.3f\n", static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(requests * nodes.size()), elapsed);
    return 0;
}
