/*
 * Creates a server for each test, loads the model into it and offers short lookups by id, browse
 * name and value. The lookups each take the address space lock themselves, so a test must not call
 * them while it holds that lock unless the lock is known to allow it.
 */
#pragma once
// A server object (never listening) holding namespace 0 and the model, for
// tests of what is built into its address space.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/kyv_system.h"
#include "opcua/node_ids.h"
#include "opcua/server.h"

namespace varrow {

// The mutex lets a test poll saw() while another thread is still logging.
class RecordingLogger : public opcua::Logger {
public:
    void log(opcua::LogLevel, opcua::LogCategory, std::string_view message) override {
        std::lock_guard lock(mutex);
        // Copies the text, as a string_view need not stay valid after the call.
        lines.emplace_back(message);
    }
    bool saw(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            // The whole line must match; a part of it is not enough.
            if (l == text) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class AllowAll : public opcua::AccessControl {
public:
    opcua::StatusCode activateSession(const opcua::NodeId&, const opcua::UserIdentity&, void*&, const opcua::ActivationDone&) override {
        return opcua::status::Good;
    }
    void closeSession(const opcua::NodeId&, void*) override {}
    bool allowBrowseNode(const opcua::NodeId&, void*, const opcua::NodeId&, void*) override { return true; }
};

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        opcua::ServerConfig config;
        config.accessControl = &access;
        config.logger = &log;
        // This URI takes namespace index 1, so the model loaded below gets index 2, the number the
        // tests write out.
        config.applicationUri = "urn:open62541.server.application";
        auto created = opcua::Server::create(config);
        ASSERT_TRUE(created.ok());
        server = std::move(created.value());
        ASSERT_EQ(kyv_system(space()), opcua::status::Good);
    }

    opcua::AddressSpace& space() { return server->addressSpace(); }

    // The lock ends with the call, so the pointer may be used only as long as nothing deletes the
    // node. An unknown id gives nullptr.
    const opcua::Node* node(const opcua::NodeId& id) {
        auto g = space().lock();
        return space().find(g, id);
    }

    // The child of `parent` by browse name, any hierarchical reference.
    opcua::NodeId child(const opcua::NodeId& parent, std::uint16_t ns, const std::string& name) {
        auto g = space().lock();
        auto found = space().findChild(g, parent, {ns, name},
                                       opcua::NodeId::num(0, opcua::id::HierarchicalReferences), true);
        // A failed search becomes a null id, which tests check with isNull().
        return found.ok() ? found.value() : opcua::NodeId{};
    }

    opcua::Variant value(const opcua::NodeId& id) {
        auto g = space().lock();
        return space().readAttribute(g, id, opcua::AttributeId::Value).value;
    }

    // The server's configuration points to log and access. Both are declared before the server and
    // therefore outlive it.
    RecordingLogger log;
    AllowAll access;
    std::unique_ptr<opcua::Server> server;
};

}  // namespace varrow
