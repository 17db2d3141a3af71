// A server on the layer for the client tests and the benchmark: users from the
// command line, the standard folders and a small plant model.
//
//   opcua_test_server [--port N] [--user name:password]... [--limit N]
//                     [--variables N] [--receive-timeout-ms N] [--min-timeouts-ms N]
//                     [--shutdown-delay-ms N]
//                     [--certificate file.der --private-key file.der]
//                     [--trust folder] [--issuers folder] [--revocation folder]
//                     [--churn writes-per-second]
//
// With a certificate every security policy is offered in Sign and
// SignAndEncrypt besides None, and passwords must come encrypted.
//
// Prints "PORT <n>" once it listens on 127.0.0.1; stops on SIGINT or SIGTERM.
//
// Threads: main runs the server (with its serving threads); a ticker thread, standing in for the
// MQTT threads of the real server, writes Plant/Ticker under the address-space
// lock every 10 ms until the loop returns; with --churn a second one writes
// the Bench variables round-robin, each value the wall-clock time in ms (for
// the subscription benchmark's latency). The method callback of Add takes
// that lock too, to store Plant/LastSum.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "opcua/argument.h"
#include "opcua/node_ids.h"
#include "opcua/server.h"

namespace {

using namespace opcua;

// Server::run watches this flag, and the signal handler does nothing but clear it. Storing to an
// atomic flag is work a handler may do while it interrupts another thread.
std::atomic<bool> running{true};
void onSignal(int) { running = false; }

// Only the address is used: buildModel stores it as the context of a node, and allowBrowseNode
// compares against it. The value is never read.
int kHiddenMarker;  // the address marks nodes no session may browse

// Checks user names and passwords against a table that main fills before the server is created.
// The table must not change while sessions live, because their contexts point into it.
class TestAccess : public AccessControl {
public:
    std::map<std::string, std::string> users;

    StatusCode activateSession(const NodeId&, const UserIdentity& identity, void*& context, const ActivationDone&) override {
        // Another identity type, or an empty name or password, counts as an invalid token. A
        // complete pair that does not match the table is answered with BadUserAccessDenied
        // instead.
        if (identity.type != UserTokenType::UserName || identity.userName.empty() || identity.password.empty()) {
            return status::BadIdentityTokenInvalid;
        }
        auto it = users.find(identity.userName);
        if (it == users.end() || it->second != identity.password) return status::BadUserAccessDenied;
        // Points at the string inside the map. Elements of a std::map do not move, so the pointer
        // stays good while the entry exists, and closeSession has nothing to free.
        context = &it->second;
        return status::Good;
    }
    void closeSession(const NodeId&, void*) override {}
    // The session plays no part in the answer, so a marked node is hidden from every user alike.
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void* nodeContext) override {
        return nodeContext != &kHiddenMarker;
    }
};

// Helpers that build nodes under one address-space lock, held in `guard` for as long as the object
// lives. They record errors in `failure` instead of stopping, so the caller can chain calls and
// check once at the end. Members are initialised in this order by buildModel.
struct Model {
    Server& server;
    AddressSpace& space;
    AddressSpace::Guard guard;
    std::uint16_t ns;
    StatusCode failure = status::Good;

    // Completes and inserts a node: the type definition and a display name must be set before the
    // node is moved into addNode, and finishNode needs the id that comes back. The callers set
    // only the namespace of the id, so the returned id is the one to use as a parent later.
    NodeId add(Node node, const NodeId& parent, std::uint32_t reference, std::uint32_t typeDefinition) {
        node.references.push_back({NodeId::num(0, id::HasTypeDefinition), NodeId::num(0, typeDefinition), true});
        if (node.displayName.text.empty()) node.displayName.text = node.browseName.name;
        auto added = space.addNode(guard, std::move(node), parent, NodeId::num(0, reference));
        if (!added.ok()) {
            failure = added.status();
            return {};
        }
        StatusCode s = space.finishNode(guard, added.value());
        // Good results do not overwrite `failure`, so an early error is still there when
        // buildModel looks.
        if (isBad(s)) failure = s;
        return added.value();
    }

    NodeId folder(const NodeId& parent, const std::string& name) {
        Node n;
        n.id.ns = ns;
        n.browseName = {ns, name};
        return add(std::move(n), parent, id::Organizes, id::FolderType);
    }

    NodeId variable(const NodeId& parent, const std::string& name, std::uint32_t dataType, Variant value,
                    bool writable) {
        Node n;
        n.id.ns = ns;
        n.nodeClass = NodeClass::Variable;
        n.browseName = {ns, name};
        n.dataType = NodeId::num(0, dataType);
        n.valueRank = -1;
        // This governs what clients may do. The server's own writeValue still updates variables
        // without the write bit, as tick does with Ticker.
        n.accessLevel = writable ? kAccessRead | kAccessWrite : kAccessRead;
        n.value.value = std::move(value);
        return add(std::move(n), parent, id::HasComponent, id::BaseDataVariableType);
    }

    // Stores the argument list as a property of the method: a one-dimensional array with one
    // encoded extension object per argument. The browse name is in namespace 0 because
    // InputArguments and OutputArguments are names of the standard.
    NodeId arguments(const NodeId& method, const char* name, const std::vector<Argument>& args) {
        Node n;
        n.id.ns = ns;
        n.nodeClass = NodeClass::Variable;
        n.browseName = {0, name};
        n.dataType = NodeId::num(0, id::Argument);
        n.valueRank = 1;
        n.arrayDimensions = {static_cast<std::uint32_t>(args.size())};
        std::vector<Variant::Item> items;
        for (const auto& a : args) items.emplace_back(encodeArgument(a));
        n.value.value = Variant::array(BuiltIn::ExtensionObject, std::move(items));
        return add(std::move(n), method, id::HasProperty, id::PropertyType);
    }

    NodeId method(const NodeId& parent, const std::string& name, const std::vector<Argument>& in,
                  const std::vector<Argument>& out) {
        Node n;
        n.id.ns = ns;
        n.nodeClass = NodeClass::Method;
        n.browseName = {ns, name};
        n.displayName.text = name;
        n.executable = true;
        // Does not go through add(), since a method node has no type definition. The method is
        // inserted first because its argument properties need its id as their parent.
        auto added = space.addNode(guard, std::move(n), parent, NodeId::num(0, id::HasComponent));
        if (!added.ok()) {
            failure = added.status();
            return {};
        }
        arguments(added.value(), "InputArguments", in);
        arguments(added.value(), "OutputArguments", out);
        return added.value();
    }
};

Argument int32Argument(const char* name) {
    Argument a;
    a.name = name;
    a.dataType = NodeId::num(0, id::Int32);
    return a;
}

Variant dbl(double v) { return Variant::scalar(BuiltIn::Double, v); }

// Returns the id of the method Add.
Result<NodeId> buildModel(Server& server, std::size_t variables) {
    AddressSpace& space = server.addressSpace();
    // Takes the lock here and keeps it until the function returns. The namespace index starts as 0
    // because registering the namespace already needs the guard.
    Model m{server, space, space.lock(), 0};
    // plantMember and churn look names up with the fixed index 2, so this namespace has to get
    // that index. Registering another one before it would make those lookups fail.
    m.ns = space.addNamespace(m.guard, "urn:kyv:opcua:test-model");
    NodeId objects = NodeId::num(0, id::ObjectsFolder);
    NodeId plant = m.folder(objects, "Plant");
    m.variable(plant, "Temperature", id::Double, dbl(21.5), true);
    // An Int32 is held as std::int64_t in a Variant, and the callback of Add reads its arguments
    // as that type.
    m.variable(plant, "Counter", id::Int32, Variant::scalar(BuiltIn::Int32, std::int64_t{7}), false);
    m.variable(plant, "Name", id::String, Variant::scalar(BuiltIn::String, std::string("press 1")), true);
    m.variable(plant, "LastSum", id::Int32, Variant::scalar(BuiltIn::Int32, std::int64_t{0}), false);
    m.variable(plant, "Ticker", id::UInt64, Variant::scalar(BuiltIn::UInt64, std::uint64_t{0}), false);
    NodeId add = m.method(plant, "Add", {int32Argument("a"), int32Argument("b")},
                          {int32Argument("sum")});
    NodeId secret = m.folder(plant, "Secret");
    // Marks the folder so that browsing leaves it out, though it is in the address space like the
    // others. The pointer is null if the folder could not be added.
    if (Node* n = space.findMutable(m.guard, secret)) n->context = &kHiddenMarker;
    NodeId bench = m.folder(objects, "Bench");
    for (std::size_t i = 0; i < variables; ++i) {
        m.variable(bench, "Var" + std::to_string(i), id::Double, dbl(static_cast<double>(i)), false);
    }
    if (isBad(m.failure)) return Error{m.failure};
    return add;
}

// The node Objects/Plant/<name>.
NodeId plantMember(AddressSpace& space, const AddressSpace::Guard& g, const char* name) {
    // The caller passes its guard as proof that it holds the lock. The reference types must be
    // those the model was built with: Organizes for the folder, HasComponent for the variables in
    // it. A miss at either step gives a null id.
    auto plant = space.findChild(g, NodeId::num(0, id::ObjectsFolder), {2, "Plant"}, NodeId::num(0, id::Organizes), false);
    if (!plant.ok()) return {};
    auto member = space.findChild(g, plant.value(), {2, name}, NodeId::num(0, id::HasComponent), false);
    return member.ok() ? member.value() : NodeId{};
}

// Writes 1, 2, 3 and so on. The lock is released before the sleep, so the serving threads and the
// Add callback wait for a single write at most, and a cleared `serving` is noticed after about 10
// ms.
void tick(AddressSpace& space, const std::atomic<bool>& serving) {
    std::uint64_t count = 0;
    while (serving) {
        {
            auto g = space.lock();
            space.writeValue(g, plantMember(space, g, "Ticker"), {Variant::scalar(BuiltIn::UInt64, ++count)});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string fileBytes(const std::string& path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `perSecond` Bench variables per second in batches every 10 ms.
void churn(AddressSpace& space, std::size_t variables, std::size_t perSecond, const std::atomic<bool>& serving) {
    // The ids are looked up once, under the lock, so that the write loop does no searching. Names
    // that are not found are left out.
    std::vector<NodeId> nodes;
    {
        auto g = space.lock();
        auto bench = space.findChild(g, NodeId::num(0, id::ObjectsFolder), {2, "Bench"}, NodeId::num(0, id::Organizes), false);
        for (std::size_t i = 0; bench.ok() && i < variables; ++i) {
            auto v = space.findChild(g, bench.value(), {2, "Var" + std::to_string(i)}, NodeId::num(0, id::HasComponent), false);
            if (v.ok()) nodes.push_back(v.value());
        }
    }
    // Also protects the loop below, which takes the index modulo the number of nodes.
    if (nodes.empty()) return;
    constexpr auto kBatchEvery = std::chrono::milliseconds(10);
    // There are 100 batches a second: 5000 writes per second give 50 per batch, and 250 give 2, as
    // the division rounds down. Anything below 100 still writes one per batch.
    const std::size_t perBatch = std::max<std::size_t>(1, perSecond / 100);
    std::size_t next = 0;
    auto due = std::chrono::steady_clock::now();
    while (serving) {
        {
            auto g = space.lock();
            // The wall clock, since a reader compares the value with its own time; the steady
            // clock below only sets the pace. It is read once the lock is held, so the wait for
            // the lock is not counted, and one stamp serves the whole batch.
            double nowMs = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
            // `next` carries over between batches. With 3 nodes and batches of 2 the writes go to
            // 0 and 1, then to 2 and 0.
            for (std::size_t i = 0; i < perBatch; ++i, next = (next + 1) % nodes.size()) {
                space.writeValue(g, nodes[next], {Variant::scalar(BuiltIn::Double, nowMs)});
            }
        }
        // Moves the deadline by a fixed step instead of sleeping 10 ms after the work. A late
        // batch is followed at once by the next, which holds the average rate.
        due += kBatchEvery;
        std::this_thread::sleep_until(due);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ServerConfig config;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system choose a free one, and the PORT line tells the caller which it was.
    config.port = 0;
    const std::vector<UserTokenPolicy> tokens{{"anonymous", UserTokenType::Anonymous},
                                              {"username", UserTokenType::UserName}};
    config.endpoints = standardEndpoints({}, tokens, false);
    TestAccess access;
    std::size_t variables = 1000;
    std::uint32_t limit = 1000;
    std::size_t churnPerSecond = 0;
    // Options come as pairs of name and value, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        std::string val = argv[i + 1];
        if (opt == "--port") config.port = static_cast<std::uint16_t>(std::atoi(val.c_str()));
        else if (opt == "--limit") limit = static_cast<std::uint32_t>(std::atoi(val.c_str()));
        else if (opt == "--variables") variables = static_cast<std::size_t>(std::atoi(val.c_str()));
        else if (opt == "--receive-timeout-ms") config.receiveTimeout = std::chrono::milliseconds(std::atoi(val.c_str()));
        else if (opt == "--shutdown-delay-ms") config.shutdownDelay = std::chrono::milliseconds(std::atoi(val.c_str()));
        else if (opt == "--min-timeouts-ms") {
            config.minChannelLifetimeMs = static_cast<std::uint32_t>(std::atoi(val.c_str()));
            config.minSessionTimeoutMs = config.minChannelLifetimeMs;
        }
        else if (opt == "--churn") churnPerSecond = static_cast<std::size_t>(std::atoi(val.c_str()));
        else if (opt == "--certificate") config.certificate = fileBytes(val);
        else if (opt == "--private-key") config.privateKey = fileBytes(val);
        else if (opt == "--trust") config.certificateFolders.trust = val;
        else if (opt == "--issuers") config.certificateFolders.issuers = val;
        else if (opt == "--revocation") config.certificateFolders.revocation = val;
        else if (opt == "--user" && val.find(':') != std::string::npos) {
            // Splits at the first colon, so a password may contain more of them: "bob:a:b" is user
            // bob with password "a:b". A name given twice keeps the last password.
            access.users[val.substr(0, val.find(':'))] = val.substr(val.find(':') + 1);
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 1;
        }
    }
    if (access.users.empty()) access.users["alice"] = "secret";
    // Decided after the loop because the certificate option may stand anywhere on the command
    // line. It replaces the endpoints set above.
    if (!config.certificate.empty()) {
        config.endpoints = standardEndpoints({policy::Basic128Rsa15, policy::Basic256, policy::Basic256Sha256,
                                              policy::Aes128Sha256RsaOaep, policy::Aes256Sha256RsaPss},
                                             tokens, true);
    }
    config.limits = {limit, limit, limit, limit, limit, limit, limit, limit};
    // The config holds pointers to `access` and `logger`. Both are declared before the server and
    // so are destroyed after it.
    config.accessControl = &access;
    ConsoleLogger logger(LogLevel::Warning);
    config.logger = &logger;

    auto server = Server::create(config);
    if (!server.ok()) {
        std::fprintf(stderr, "create: %s\n", std::string(statusName(server.status())).c_str());
        return 1;
    }
    // Built before listen(), so no client can connect to a half-made model.
    auto addMethod = buildModel(*server.value(), variables);
    if (!addMethod.ok()) {
        std::fprintf(stderr, "model: %s\n", std::string(statusName(addMethod.status())).c_str());
        return 1;
    }
    AddressSpace& space = server.value()->addressSpace();
    // Sums the inputs without the lock and takes it only to store LastSum. The status of that
    // write is the result of the call, so a failed store makes Add fail.
    server.value()->setMethodCallback(addMethod.value(), [&space](const MethodCall& call) {
        std::int64_t sum = std::get<std::int64_t>(call.input[0].items[0]) + std::get<std::int64_t>(call.input[1].items[0]);
        call.output.push_back(Variant::scalar(BuiltIn::Int32, sum));
        auto g = space.lock();
        return space.writeValue(g, plantMember(space, g, "LastSum"), {Variant::scalar(BuiltIn::Int32, sum)});
    });

    auto port = server.value()->listen();
    if (!port.ok()) {
        std::fprintf(stderr, "listen: %s\n", std::string(statusName(port.status())).c_str());
        return 1;
    }
    std::printf("PORT %u\n", port.value());
    // Standard output to a pipe is buffered, and a parent process waiting for the line would not
    // see it without the flush.
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Separate from `running`, which a signal clears while run() may still be at work. The writer
    // threads go on until run() has returned.
    std::atomic<bool> serving{true};
    std::thread ticker(tick, std::ref(space), std::cref(serving));
    // Stays empty without --churn, which is why it is tested with joinable() before the join.
    std::thread writer;
    if (churnPerSecond > 0) writer = std::thread(churn, std::ref(space), variables, churnPerSecond, std::cref(serving));
    StatusCode s = server.value()->run(running);
    // The flag must be cleared before the joins, or they would wait forever. Both threads use the
    // address space, so they have to end before the server is destroyed on return.
    serving = false;
    ticker.join();
    if (writer.joinable()) writer.join();
    return isBad(s) ? 1 : 0;
}
