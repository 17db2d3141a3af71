#pragma once
// The server's address space: nodes, their attributes and references, the
// namespace table and the type-driven creation of instances.
//
// Locking: one reader-writer lock guards everything here (a FairSharedMutex:
// a burst of writes from another thread delays a Read by one write at most,
// never for as long as the burst lasts). Every call takes
// a guard, the proof that the caller holds it: the calls that only look
// take any ReadGuard (a SharedGuard from lockShared(), or a Guard), the ones
// that change something a Guard from lock(). The server's serving threads
// read under the shared lock (several at once) and take the exclusive one
// for the rest of a request's address-space part, releasing it before any
// hook or method callback runs; other threads (MQTT clients) take it for
// their own look-ups and writes. Lock order: the server's state lock, then
// this lock, then any lock of the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "opcua/fair_shared_mutex.h"
#include "opcua/status.h"
#include "opcua/types.h"

namespace opcua {

enum class NodeClass : std::uint32_t {
    Unspecified = 0, Object = 1, Variable = 2, Method = 4, ObjectType = 8,
    VariableType = 16, ReferenceType = 32, DataType = 64, View = 128
};

enum class AttributeId : std::uint32_t {
    NodeId = 1, NodeClass, BrowseName, DisplayName, Description, WriteMask, UserWriteMask, IsAbstract,
    Symmetric, InverseName, ContainsNoLoops, EventNotifier, Value, DataType, ValueRank, ArrayDimensions,
    AccessLevel, UserAccessLevel, MinimumSamplingInterval, Historizing, Executable, UserExecutable
};

inline constexpr std::uint8_t kAccessRead = 1;
inline constexpr std::uint8_t kAccessWrite = 2;

struct Reference {
    NodeId type;
    NodeId target;
    bool forward = true;
};

// All attributes of every node class; a class uses the ones that apply to it.
// What a Read of a value touches comes first, so that it shares the node's
// first cache lines with the id.
struct Node {
    NodeId id;
    NodeClass nodeClass = NodeClass::Object;
    // Opaque to the library; handed to the hooks (not owned).
    void* context = nullptr;
    // Variable and VariableType: a computed value, read instead of `value`
    // when set. Runs under the lock on the reading thread, so it must not
    // take the lock or block.
    std::function<Variant()> valueSource;
    DataValue value;
    QualifiedName browseName;
    LocalizedText displayName;
    LocalizedText description;
    NodeId dataType;
    std::int32_t valueRank = -2;
    std::vector<std::uint32_t> arrayDimensions;
    std::uint8_t accessLevel = kAccessRead;
    double minimumSamplingInterval = 0;
    bool historizing = false;
    // Object and View
    std::uint8_t eventNotifier = 0;
    // Types
    bool isAbstract = false;
    bool symmetric = false;
    LocalizedText inverseName;
    // Method
    bool executable = false;

    std::vector<Reference> references;
};

class AddressSpace {
public:
    // Held shared or exclusive: enough to look.
    class ReadGuard {
    protected:
        ReadGuard() = default;
    };
    class Guard : public ReadGuard {
    public:
        explicit Guard(FairSharedMutex& m) : lock_(m) {}
    private:
        std::unique_lock<FairSharedMutex> lock_;
    };
    class SharedGuard : public ReadGuard {
    public:
        explicit SharedGuard(FairSharedMutex& m) : lock_(m) {}
    private:
        std::shared_lock<FairSharedMutex> lock_;
    };

    AddressSpace();
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Block until the lock is free. Not recursive, and a holder of either
    // must not take the other.
    Guard lock();
    SharedGuard lockShared();

    // Namespace table; index 0 is the standard namespace. Adding a URI that
    // is there returns its index.
    std::uint16_t addNamespace(const Guard&, const std::string& uri);
    std::vector<std::string> namespaces(const ReadGuard&) const;

    const Node* find(const ReadGuard&, const NodeId& id) const;
    // find() of many ids at once, faster for large requests; null for unknown ids.
    void findAll(const ReadGuard&, const std::vector<const NodeId*>& ids, std::vector<const Node*>& out) const;
    // For attributes and the context; references change only through the
    // calls below.
    Node* findMutable(const Guard&, const NodeId& id);

    // Two-phase creation. addNode stores the node, a null numeric id in a
    // namespace gets a fresh id, and when `parent` is not null adds the
    // reference parent --referenceType--> node. finishNode then checks the
    // node's references and gives an Object or Variable the mandatory children
    // of its type definition it lacks (methods are referenced, not copied).
    Result<NodeId> addNode(const Guard&, Node node, const NodeId& parent, const NodeId& referenceType);
    StatusCode finishNode(const Guard&, const NodeId& id);
    // Adds the reference and its inverse on the target.
    StatusCode addReference(const Guard&, const NodeId& source, const NodeId& type, const NodeId& target);
    // Removes the node, its components and properties, and every reference to them.
    StatusCode deleteNode(const Guard&, const NodeId& id);

    // First target of a forward reference of `referenceType` (with subtypes when
    // asked) whose browse name is `name`; BadNoMatch when there is none.
    Result<NodeId> findChild(const ReadGuard&, const NodeId& parent, const QualifiedName& name,
                             const NodeId& referenceType, bool includeSubtypes) const;

    DataValue readAttribute(const ReadGuard&, const NodeId& id, AttributeId attribute) const;
    // Writes the Value attribute without the client access checks, and tells
    // the write observer. Changes made to a Node otherwise are seen by
    // monitored items only when next sampled.
    StatusCode writeValue(const Guard&, const NodeId& id, const DataValue& value);
    // Called under the lock after every writeValue; must not block or take
    // the lock. The server installs one for its monitored items.
    using WriteObserver = std::function<void(const NodeId& id, const DataValue& value)>;
    void setWriteObserver(const Guard&, WriteObserver observer);
    // Whether a value fits a data type and value rank (of a variable or argument).
    StatusCode checkValue(const ReadGuard&, const NodeId& dataType, std::int32_t valueRank, const Variant& value) const;
    // Built-in type a data type is encoded as (walks HasSubtype up); Null for BaseDataType.
    BuiltIn builtInOf(const ReadGuard&, const NodeId& dataType) const;
    bool isSubtypeOf(const ReadGuard&, const NodeId& type, const NodeId& super) const;

    std::size_t size(const ReadGuard&) const;

private:
    struct Impl;
    FairSharedMutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace opcua
