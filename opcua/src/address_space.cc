/*
 * Keeps the graph of nodes in a table where a reference is normally stored twice, forward at its
 * source and inverse at its target. A node enters through addNode, possibly with references to
 * nodes that do not exist yet; once those are in, finishNode completes both halves and gives an
 * instance the mandatory children of its type and supertypes. Deletion, child look-up and value
 * checks walk the same references. The guard parameters take no lock themselves: they make the
 * caller show that it holds one, and pointers into the table are for use only while it does.
 */
#include "opcua/address_space.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "node_table.h"
#include "ns0.h"
#include "opcua/node_ids.h"

namespace opcua {

namespace {
constexpr std::uint32_t kFirstFreshId = 50000;
constexpr int kMaxTypeDepth = 64;  // guards the subtype walks against cycles
}  // namespace

struct AddressSpace::Impl {
    NodeTable nodes{kFirstFreshId};
    std::vector<std::string> namespaces{"http://opcfoundation.org/UA/"};
    std::unordered_map<std::uint16_t, std::uint32_t> nextId;
    AddressSpace::WriteObserver writeObserver;
    // Forward Aggregates references by node, made when first asked; a type
    // with many instances holds many inverse references, and instantiation
    // would search through them for every new instance otherwise. An entry
    // goes when its node gains a forward reference; all go on a deletion.
    std::unordered_map<NodeId, std::vector<Reference>, NodeIdHash> aggregates;

    // Rewrites the whole array from `namespaces`. Without the node it does nothing, and the next
    // namespace added once the node exists brings the earlier ones along. The value is set
    // directly, so the write observer does not hear of it.
    void mirrorNamespaces() {
        Node* array = get(ns0Id(id::Server_NamespaceArray));
        if (!array) return;
        std::vector<Variant::Item> items(namespaces.begin(), namespaces.end());
        array->value.value = Variant::array(BuiltIn::String, std::move(items));
    }

    Node* get(const NodeId& id) { return nodes.find(id); }
    const Node* get(const NodeId& id) const { return nodes.find(id); }

    // Keeps a counter per namespace that starts at 50000 and steps over ids in use. With
    // ns=2;i=50000 taken, the first call for namespace 2 returns ns=2;i=50001 and leaves 50002 for
    // the next. Deleting a node does not move the counter back.
    NodeId fresh(std::uint16_t ns) {
        std::uint32_t& next = nextId.try_emplace(ns, kFirstFreshId).first->second;
        while (nodes.find(NodeId::num(ns, next))) ++next;
        return NodeId::num(ns, next++);
    }

    // Follows the first inverse HasSubtype reference. The result is null for an unknown type or
    // the root of a hierarchy, which is what ends the walks built on it.
    NodeId supertype(const NodeId& type) const {
        const Node* n = get(type);
        if (!n) return {};
        for (const auto& r : n->references) {
            if (!r.forward && r.type == ns0Id(id::HasSubtype)) return r.target;
        }
        return {};
    }

    // Climbs from `type` towards the root and counts a type as its own subtype. HasComponent
    // passes for Aggregates after one step up; Organizes runs out at the top and fails.
    bool isSubtypeOf(NodeId type, const NodeId& super) const {
        for (int depth = 0; depth < kMaxTypeDepth && !type.isNull(); ++depth) {
            if (type == super) return true;
            type = supertype(type);
        }
        return false;
    }

    // From the back: a reference being looked for was mostly added last.
    static bool hasReference(const Node& n, const Reference& r) {
        return std::any_of(n.references.rbegin(), n.references.rend(), [&](const Reference& x) {
            return x.forward == r.forward && x.type == r.type && x.target == r.target;
        });
    }

    // Each half is searched for and added by itself, so linking twice changes nothing, and a
    // missing end is skipped while the other still gets its half. finishNode relies on both to
    // complete one-sided references.
    void link(const NodeId& source, const NodeId& type, const NodeId& target) {
        Node* s = get(source);
        Node* t = get(target);
        Reference forward{type, target, true};
        if (s && !hasReference(*s, forward)) addForward(*s, forward);
        Reference inverse{type, source, false};
        if (t && !hasReference(*t, inverse)) t->references.push_back(inverse);
    }

    // Forward references have to be added through here, or aggregatesOf would go on returning a
    // list without them. Inverse ones are not in that list and need no such step.
    void addForward(Node& n, const Reference& r) {
        n.references.push_back(r);
        aggregates.erase(n.id);
    }

    // The result refers into the cache and is gone once the node gains a forward reference or a
    // node is deleted, so it must not be held across either.
    const std::vector<Reference>& aggregatesOf(const NodeId& id) {
        auto it = aggregates.find(id);
        if (it != aggregates.end()) return it->second;
        std::vector<Reference> list;
        if (const Node* n = get(id)) {
            for (const auto& r : n->references) {
                if (r.forward && isSubtypeOf(r.type, ns0Id(id::Aggregates))) list.push_back(r);
            }
        }
        return aggregates.emplace(id, std::move(list)).first->second;
    }

    // The same where one end was just made, so that the other end cannot hold
    // the reference yet: only the new end is searched. Types with many
    // instances would otherwise be searched through for every instance.
    void linkNew(const NodeId& source, const NodeId& type, const NodeId& target, bool sourceIsNew) {
        Node* s = get(source);
        Node* t = get(target);
        Reference forward{type, target, true};
        // `sourceIsNew` picks the end that is searched. For a new instance pointing at its type it
        // is true: the instance's short list is searched, and the type's long one gets the inverse
        // half unsearched.
        if (s && !(sourceIsNew && hasReference(*s, forward))) addForward(*s, forward);
        Reference inverse{type, source, false};
        if (t && !(!sourceIsNew && hasReference(*t, inverse))) t->references.push_back(inverse);
    }

    NodeId typeDefinition(const Node& n) const {
        for (const auto& r : n.references) {
            if (r.forward && r.type == ns0Id(id::HasTypeDefinition)) return r.target;
        }
        return {};
    }

    // Only the Mandatory rule counts; children with another modelling rule, or none, are left out
    // of new instances.
    bool isMandatory(const Node& n) const {
        return std::any_of(n.references.begin(), n.references.end(), [](const Reference& r) {
            return r.forward && r.type == ns0Id(id::HasModellingRule) && r.target == ns0Id(id::ModellingRule_Mandatory);
        });
    }

    // Looks along hierarchical references, a wider set than the Aggregates that get copied, so a
    // child of that name merely organized under the node also prevents a copy.
    bool hasChildNamed(const Node& n, const QualifiedName& name) const {
        for (const auto& r : n.references) {
            if (!r.forward || !isSubtypeOf(r.type, ns0Id(id::HierarchicalReferences))) continue;
            const Node* child = get(r.target);
            if (child && child->browseName == name) return true;
        }
        return false;
    }

    // Gives `instanceId` a copy of every mandatory child of `sourceId` it lacks.
    void copyMandatoryChildren(const NodeId& instanceId, const NodeId& sourceId, int depth) {
        if (!get(sourceId) || depth > kMaxTypeDepth) return;
        std::vector<Reference> children = aggregatesOf(sourceId);  // a copy: the loop adds references
        for (const auto& r : children) {
            const Node* child = get(r.target);
            const Node* instance = get(instanceId);
            if (!child || !instance || !isMandatory(*child) || hasChildNamed(*instance, child->browseName)) continue;
            // A method is shared: the instance refers to the declaration's own node. That node
            // then has several parents, so deleting one instance leaves it in place.
            if (child->nodeClass == NodeClass::Method) {
                link(instanceId, r.type, child->id);
                continue;
            }
            // The copy keeps the declaration's attributes and value but starts without its
            // references, which would tie it to the type's nodes, and without its context.
            Node copy = *child;
            copy.id = fresh(instanceId.ns);
            copy.references.clear();
            copy.context = nullptr;
            NodeId typeDef = typeDefinition(*child);
            NodeId copyId = copy.id;
            nodes.insert(std::move(copy));
            linkNew(instanceId, r.type, copyId, false);
            if (!typeDef.isNull()) linkNew(copyId, ns0Id(id::HasTypeDefinition), typeDef, true);
            // First come the children declared below this child in the source, then, through
            // instantiate, those its own type adds; a name found in the first pass is not copied
            // again in the second. `depth` grows with each level, so a type that contains itself
            // stops at the limit.
            copyMandatoryChildren(copyId, r.target, depth + 1);
            instantiate(copyId, depth + 1);
        }
    }

    // Goes from the node's type up to the root, nearest first, so where a subtype redeclares a
    // child under the same browse name as its supertype, the subtype's version is the one copied.
    void instantiate(const NodeId& instanceId, int depth) {
        const Node* instance = get(instanceId);
        if (!instance) return;
        NodeId type = typeDefinition(*instance);
        for (int d = 0; d < kMaxTypeDepth && !type.isNull(); ++d) {
            copyMandatoryChildren(instanceId, type, depth);
            type = supertype(type);
        }
    }

    // A parent that is itself doomed does not count, as it cannot keep the child reachable.
    bool hasOtherParent(const Node& child, const std::unordered_set<NodeId, NodeIdHash>& doomed) const {
        return std::any_of(child.references.begin(), child.references.end(), [&](const Reference& r) {
            return !r.forward && !doomed.count(r.target) && isSubtypeOf(r.type, ns0Id(id::HierarchicalReferences));
        });
    }

    // Marks `id` itself whatever other parents it has, then children left without a surviving
    // parent. A child of both A and B, reached from A while B is still unmarked, is passed over
    // and taken later when reached from B. The insert doubles as the visited check, so cycles end.
    void collectDoomed(const NodeId& id, std::unordered_set<NodeId, NodeIdHash>& doomed) const {
        const Node* n = get(id);
        if (!n || !doomed.insert(id).second) return;
        for (const auto& r : n->references) {
            if (!r.forward || !isSubtypeOf(r.type, ns0Id(id::HierarchicalReferences))) continue;
            const Node* child = get(r.target);
            if (child && !hasOtherParent(*child, doomed)) collectDoomed(r.target, doomed);
        }
    }
};

AddressSpace::AddressSpace() : impl_(std::make_unique<Impl>()) {}
AddressSpace::~AddressSpace() = default;

AddressSpace::Guard AddressSpace::lock() { return Guard(mutex_); }
AddressSpace::SharedGuard AddressSpace::lockShared() { return SharedGuard(mutex_); }

// A known URI returns its index and changes nothing. Index 0 is the OPC UA namespace, so the first
// new URI gets 1.
std::uint16_t AddressSpace::addNamespace(const Guard&, const std::string& uri) {
    auto& ns = impl_->namespaces;
    auto it = std::find(ns.begin(), ns.end(), uri);
    if (it != ns.end()) return static_cast<std::uint16_t>(it - ns.begin());
    ns.push_back(uri);
    impl_->mirrorNamespaces();
    return static_cast<std::uint16_t>(ns.size() - 1);
}

std::vector<std::string> AddressSpace::namespaces(const ReadGuard&) const { return impl_->namespaces; }

const Node* AddressSpace::find(const ReadGuard&, const NodeId& id) const { return impl_->get(id); }
Node* AddressSpace::findMutable(const Guard&, const NodeId& id) { return impl_->get(id); }
void AddressSpace::findAll(const ReadGuard&, const std::vector<const NodeId*>& ids, std::vector<const Node*>& out) const {
    impl_->nodes.findAll(ids, out);
}
std::size_t AddressSpace::size(const ReadGuard&) const { return impl_->nodes.size(); }

// The checks come before the insert, so a refused node leaves the graph as it was; at most a
// generated id is used up. A null `parent` is accepted, and `referenceType` is then not looked at.
Result<NodeId> AddressSpace::addNode(const Guard&, Node node, const NodeId& parent, const NodeId& referenceType) {
    if (node.id.ns >= impl_->namespaces.size()) return Error{status::BadNodeIdRejected};
    // Numeric id 0 asks for a generated one: ns=2;i=0 becomes ns=2;i=50000 or the next free id,
    // which the caller learns from the result.
    if (node.id.kind == NodeId::Kind::Numeric && node.id.numeric == 0) node.id = impl_->fresh(node.id.ns);
    if (impl_->get(node.id)) return Error{status::BadNodeIdExists};
    if (!parent.isNull()) {
        if (!impl_->get(parent)) return Error{status::BadParentNodeIdInvalid};
        const Node* refType = impl_->get(referenceType);
        if (!refType || refType->nodeClass != NodeClass::ReferenceType) return Error{status::BadReferenceTypeIdInvalid};
    }
    NodeId id = node.id;
    // Taken off the node and put back one by one below, so that the other end gets its half too
    // where it exists. The clear is needed because a moved-from vector has no guaranteed content.
    std::vector<Reference> refs = std::move(node.references);
    node.references.clear();
    impl_->nodes.insert(std::move(node));
    for (const auto& r : refs) {
        if (r.forward) {
            impl_->linkNew(id, r.type, r.target, true);
        } else {
            impl_->linkNew(r.target, r.type, id, false);
            // The source may come later; keep the inverse side now.
            Node* self = impl_->get(id);
            if (!Impl::hasReference(*self, r)) self->references.push_back(r);
        }
    }
    if (!parent.isNull()) impl_->linkNew(parent, referenceType, id, false);
    return id;
}

// Stops at the first missing target or reference type and keeps the halves linked so far. A later
// call can take up the rest, as neither link nor instantiate repeats what is already there.
StatusCode AddressSpace::finishNode(const Guard&, const NodeId& id) {
    Node* n = impl_->get(id);
    if (!n) return status::BadNodeIdUnknown;
    // Copied because link may append to the list being walked, as when a node refers to itself.
    std::vector<Reference> refs = n->references;
    for (const auto& r : refs) {
        if (!impl_->get(r.target)) return status::BadNodeIdUnknown;
        if (!impl_->get(r.type)) return status::BadReferenceTypeIdInvalid;
        if (r.forward) impl_->link(id, r.type, r.target); else impl_->link(r.target, r.type, id);
    }
    if (n->nodeClass == NodeClass::Object || n->nodeClass == NodeClass::Variable) {
        NodeId type = impl_->typeDefinition(*n);
        if (!type.isNull() && !impl_->get(type)) return status::BadTypeDefinitionInvalid;
        impl_->instantiate(id, 0);
    }
    return status::Good;
}

// `target` may still be missing; link then stores the forward half alone.
StatusCode AddressSpace::addReference(const Guard&, const NodeId& source, const NodeId& type, const NodeId& target) {
    if (!impl_->get(source)) return status::BadSourceNodeIdInvalid;
    const Node* t = impl_->get(type);
    if (!t || t->nodeClass != NodeClass::ReferenceType) return status::BadReferenceTypeIdInvalid;
    impl_->link(source, type, target);
    return status::Good;
}

StatusCode AddressSpace::deleteNode(const Guard&, const NodeId& id) {
    if (!impl_->get(id)) return status::BadNodeIdUnknown;
    std::unordered_set<NodeId, NodeIdHash> doomed;
    impl_->collectDoomed(id, doomed);
    for (const auto& d : doomed) {
        for (const auto& r : impl_->get(d)->references) {
            Node* other = impl_->get(r.target);
            // Skipping doomed nodes also keeps the list being walked unchanged. In a surviving
            // neighbour the references to `d` go whatever their type or direction. Neighbours are
            // found through d's own list, which is why both halves matter.
            if (!other || doomed.count(r.target)) continue;
            auto& refs = other->references;
            refs.erase(std::remove_if(refs.begin(), refs.end(), [&](const Reference& x) { return x.target == d; }),
                       refs.end());
        }
    }
    // Erased only now, since the loop above still reads the doomed nodes' references.
    for (const auto& d : doomed) impl_->nodes.erase(d);
    // Cached lists may name erased nodes, and the loss of a reference type can change what counts
    // as an Aggregates subtype.
    impl_->aggregates.clear();
    return status::Good;
}

Result<NodeId> AddressSpace::findChild(const ReadGuard&, const NodeId& parent, const QualifiedName& name,
                                       const NodeId& referenceType, bool includeSubtypes) const {
    const Node* p = impl_->get(parent);
    if (!p) return Error{status::BadNodeIdUnknown};
    for (const auto& r : p->references) {
        if (!r.forward) continue;
        // The exact comparison comes first and spares the climb through the supertypes. With
        // several children of the same name, the first in reference order wins.
        if (!(r.type == referenceType || (includeSubtypes && impl_->isSubtypeOf(r.type, referenceType)))) continue;
        const Node* child = impl_->get(r.target);
        if (child && child->browseName == name) return r.target;
    }
    return Error{status::BadNoMatch};
}

bool AddressSpace::isSubtypeOf(const ReadGuard&, const NodeId& type, const NodeId& super) const {
    return impl_->isSubtypeOf(type, super);
}

// Climbs the data type's supertypes to one whose ns=0 id is also a BuiltIn number. UtcTime (i=294)
// is outside 1 to 25, so its supertype DateTime (i=13) is tried and gives BuiltIn::DateTime. Null
// means that no built-in type was found to compare with.
BuiltIn AddressSpace::builtInOf(const ReadGuard&, const NodeId& dataType) const {
    NodeId type = dataType;
    for (int depth = 0; depth < kMaxTypeDepth && !type.isNull(); ++depth) {
        if (type.ns == 0 && type.kind == NodeId::Kind::Numeric) {
            // Enumeration lies outside the range below; without this test the climb would go on to
            // BaseDataType and give Null instead of Int32.
            if (type.numeric == id::Enumeration) return BuiltIn::Int32;
            if (type.numeric == id::BaseDataType) return BuiltIn::Null;
            if (type.numeric >= 1 && type.numeric <= 25) return static_cast<BuiltIn>(type.numeric);
        }
        type = impl_->supertype(type);
    }
    return BuiltIn::Null;
}

// An expected type of Null or Variant puts no limit on the value's type, but an empty value is
// refused even then.
StatusCode AddressSpace::checkValue(const ReadGuard& g, const NodeId& dataType, std::int32_t valueRank,
                                    const Variant& value) const {
    if (value.isEmpty()) return status::BadTypeMismatch;
    BuiltIn expected = builtInOf(g, dataType);
    if (expected != BuiltIn::Null && expected != BuiltIn::Variant && value.type != expected) {
        return status::BadTypeMismatch;
    }
    std::int32_t rank = valueRank;
    // Rank -1 demands a scalar and 0 or more an array; lower ranks let both pass. For rank 2 a
    // scalar fails, while an array passes without its number of dimensions being compared.
    if ((rank == -1 && value.isArray) || (rank >= 0 && !value.isArray)) return status::BadTypeMismatch;
    return status::Good;
}

// A refused value leaves the old one in place and is not reported to the observer. An accepted one
// replaces the whole DataValue, status and time stamps included.
StatusCode AddressSpace::writeValue(const Guard& g, const NodeId& id, const DataValue& value) {
    Node* n = impl_->get(id);
    if (!n) return status::BadNodeIdUnknown;
    if (n->nodeClass != NodeClass::Variable && n->nodeClass != NodeClass::VariableType) {
        return status::BadNodeClassInvalid;
    }
    StatusCode check = checkValue(g, n->dataType, n->valueRank, value.value);
    if (isBad(check)) return check;
    n->value = value;
    // Runs after the store and while the caller still holds the exclusive guard, so the observer
    // must not wait for anything that needs this lock.
    if (impl_->writeObserver) impl_->writeObserver(id, value);
    return status::Good;
}

// Replaces the earlier observer; an empty function turns reporting off.
void AddressSpace::setWriteObserver(const Guard&, WriteObserver observer) { impl_->writeObserver = std::move(observer); }

namespace {
using AttrSet = std::uint32_t;
// One bit per attribute id, so Value (13) becomes 1 << 13 = 8192. Ids must stay below 32 to fit
// the set.
constexpr AttrSet bit(AttributeId a) { return 1u << static_cast<std::uint32_t>(a); }
constexpr AttrSet kCommon = bit(AttributeId::NodeId) | bit(AttributeId::NodeClass) | bit(AttributeId::BrowseName) |
                            bit(AttributeId::DisplayName) | bit(AttributeId::Description) |
                            bit(AttributeId::WriteMask) | bit(AttributeId::UserWriteMask);
constexpr AttrSet kVariableAttrs = bit(AttributeId::Value) | bit(AttributeId::DataType) | bit(AttributeId::ValueRank) |
                                   bit(AttributeId::ArrayDimensions);

// Which attributes each node class has.
AttrSet attributesOf(NodeClass c) {
    switch (c) {
        case NodeClass::Object: return kCommon | bit(AttributeId::EventNotifier);
        case NodeClass::Variable:
            return kCommon | kVariableAttrs | bit(AttributeId::AccessLevel) | bit(AttributeId::UserAccessLevel) |
                   bit(AttributeId::MinimumSamplingInterval) | bit(AttributeId::Historizing);
        case NodeClass::Method: return kCommon | bit(AttributeId::Executable) | bit(AttributeId::UserExecutable);
        case NodeClass::ObjectType: case NodeClass::DataType: return kCommon | bit(AttributeId::IsAbstract);
        case NodeClass::VariableType: return kCommon | kVariableAttrs | bit(AttributeId::IsAbstract);
        case NodeClass::ReferenceType:
            return kCommon | bit(AttributeId::IsAbstract) | bit(AttributeId::Symmetric) | bit(AttributeId::InverseName);
        case NodeClass::View: return kCommon | bit(AttributeId::ContainsNoLoops) | bit(AttributeId::EventNotifier);
        default: return kCommon;
    }
}

Variant uintValue(BuiltIn type, std::uint64_t v) { return Variant::scalar(type, v); }
Variant boolValue(bool v) { return Variant::scalar(BuiltIn::Boolean, v); }
}  // namespace

DataValue AddressSpace::readAttribute(const ReadGuard&, const NodeId& id, AttributeId attribute) const {
    DataValue dv;
    const Node* n = impl_->get(id);
    if (!n) {
        dv.status = status::BadNodeIdUnknown;
        return dv;
    }
    auto a = static_cast<std::uint32_t>(attribute);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. A
    // known attribute the class lacks fails too, such as EventNotifier on a Variable.
    if (a == 0 || a >= 32 || !(attributesOf(n->nodeClass) & (1u << a))) {
        dv.status = status::BadAttributeIdInvalid;
        return dv;
    }
    // An alias into `dv`: cases that set only `v` leave the status Good and both time stamps 0.
    Variant& v = dv.value;
    switch (attribute) {
        case AttributeId::NodeId: v = Variant::scalar(BuiltIn::NodeId, n->id); break;
        case AttributeId::NodeClass:
            v = Variant::scalar(BuiltIn::Int32, static_cast<std::int64_t>(n->nodeClass));
            break;
        case AttributeId::BrowseName: v = Variant::scalar(BuiltIn::QualifiedName, n->browseName); break;
        case AttributeId::DisplayName: v = Variant::scalar(BuiltIn::LocalizedText, n->displayName); break;
        case AttributeId::Description: v = Variant::scalar(BuiltIn::LocalizedText, n->description); break;
        case AttributeId::WriteMask: case AttributeId::UserWriteMask: v = uintValue(BuiltIn::UInt32, 0); break;
        case AttributeId::IsAbstract: v = boolValue(n->isAbstract); break;
        case AttributeId::Symmetric: v = boolValue(n->symmetric); break;
        case AttributeId::InverseName: v = Variant::scalar(BuiltIn::LocalizedText, n->inverseName); break;
        case AttributeId::ContainsNoLoops: v = boolValue(false); break;
        case AttributeId::EventNotifier: v = uintValue(BuiltIn::Byte, n->eventNotifier); break;
        case AttributeId::Value:
            // A value source takes precedence over the stored value and supplies only the value,
            // whereas the stored DataValue is returned with its own status and time stamps. It is
            // called under the caller's guard.
            if (n->valueSource) {
                dv.value = n->valueSource();
            } else {
                dv = n->value;
            }
            break;
        case AttributeId::DataType: v = Variant::scalar(BuiltIn::NodeId, n->dataType); break;
        case AttributeId::ValueRank: v = Variant::scalar(BuiltIn::Int32, std::int64_t{n->valueRank}); break;
        case AttributeId::ArrayDimensions: {
            std::vector<Variant::Item> dims;
            // Widened because Variant keeps unsigned items of any size as uint64.
            for (std::uint32_t d : n->arrayDimensions) dims.emplace_back(std::uint64_t{d});
            v = Variant::array(BuiltIn::UInt32, std::move(dims));
            break;
        }
        // Both attributes give the node's own level; nothing here depends on the session's user.
        // Executable and UserExecutable below share one field in the same way.
        case AttributeId::AccessLevel: case AttributeId::UserAccessLevel:
            v = uintValue(BuiltIn::Byte, n->accessLevel);
            break;
        case AttributeId::MinimumSamplingInterval:
            v = Variant::scalar(BuiltIn::Double, n->minimumSamplingInterval);
            break;
        case AttributeId::Historizing: v = boolValue(n->historizing); break;
        case AttributeId::Executable: case AttributeId::UserExecutable: v = boolValue(n->executable); break;
    }
    return dv;
}

}  // namespace opcua
