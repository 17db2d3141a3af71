/*
 * Keeps address-space objects in step with JSON messages about locations, tools and sensors. A
 * message takes the address-space lock, finds its object through nested maps keyed by topic text
 * or makes it together with missing parents, and then writes the JSON keys into the object's
 * members by way of fixed tables. Null JSON deletes a tool or sensor, and its map entry goes only
 * if the node did. Each location except "local" has a scope whose address is placed on its nodes,
 * so scopes must stay where they are in memory.
 */
#include "mirror/mirror.h"

#include <cmath>
#include <cstring>

#include "mirror/convert.h"
#include "model/kyv_system.h"
#include "opcua/node_ids.h"

namespace varrow {

namespace {

using namespace opcua;

// Browse names of the objects made here are in this namespace, while their members are looked up
// in the model's namespace.
constexpr std::uint16_t kInstanceNamespace = 1;
const char* const kLocal = "local";
const char* const kEnglish = "en-US";

enum class Conversion { Float, Int16, Boolean, String, DateTime };

// Maps a JSON key to a member of the model's type and to the way its value is converted. The
// member text must match the model's browse name exactly: a mismatch writes nothing and logs
// nothing, because findSetValue reports a missing member as Good.
struct StateKey {
    const char* key;
    const char* member;
    Conversion conversion;
};

constexpr StateKey kToolKeys[] = {
    {"ts", "ts", Conversion::DateTime},
    {"batt", "batt", Conversion::Float},
    {"rssi", "rssi", Conversion::Int16},
    {"SCnt", "sensorCount", Conversion::Int16},
    {"SNr", "serialNumber", Conversion::Int16},
    {"name", "name", Conversion::String},
    {"LOCK", "lock", Conversion::Boolean},
    {"ACTIVE", "active", Conversion::Boolean},
    {"MEASURE", "measure", Conversion::Boolean},
    {"WrnU", "WarningBatteryVoltage", Conversion::Boolean},
};
// Keys listed here are only kept out of the log as unknown. "gateway" is still used: toolState
// reads it separately.
constexpr const char* kIgnoredToolKeys[] = {"packetAgeStatus", "action",          "gateway",        "virtual",
                                            "locations",       "hasWarningSensor", "hasAlarmSensor", "hasDeadSensor"};

constexpr StateKey kSensorKeys[] = {
    {"ts", "ts", Conversion::DateTime},
    {"ts_rtc", "ts_rtc", Conversion::DateTime},
    {"batt", "batt", Conversion::Float},
    {"temp", "temp", Conversion::Float},
    {"press", "press", Conversion::Float},
    {"rssi", "rssi", Conversion::Int16},
    {"SNr", "serialNumber", Conversion::Int16},
    {"SId", "sensorId", Conversion::Int16},
    {"LOCK", "lock", Conversion::Boolean},
    {"ACTIVE", "active", Conversion::Boolean},
    {"MEASURE", "measure", Conversion::Boolean},
    {"WrnU", "WarningBatteryVoltage", Conversion::Boolean},
    {"WrnT", "WarningTemperature", Conversion::Boolean},
    {"WrnP", "WarningPressure", Conversion::Boolean},
    {"AlmT", "AlarmTemperature", Conversion::Boolean},
    {"AlmP", "AlarmPressure", Conversion::Boolean},
};
// Unlike a tool's, a sensor's "name" is not written to a member.
constexpr const char* kIgnoredSensorKeys[] = {"gateway", "name", "locations", "force", "packetAgeStatus"};

// The member value of a JSON value; empty when the JSON type does not fit.
Variant convert(const cJSON* item, Conversion conversion) {
    bool number = cJSON_IsNumber(item);
    switch (conversion) {
        case Conversion::Float:
            if (!number) return {};
            // Rounding through float first makes the stored double a value that a Float can hold
            // exactly.
            return Variant::scalar(BuiltIn::Float, static_cast<double>(static_cast<float>(item->valuedouble)));
        case Conversion::Int16:
            if (!number && !cJSON_IsBool(item)) return {};
            // A boolean counts as 1 or 0, so a key may arrive in either form.
            return Variant::scalar(BuiltIn::Int16,
                                   std::int64_t{toInt16(number ? item->valuedouble : cJSON_IsTrue(item) ? 1 : 0)});
        case Conversion::Boolean:
            if (!number && !cJSON_IsBool(item)) return {};
            // A number other than 0 is true, so 2 gives true.
            return Variant::scalar(BuiltIn::Boolean, number ? item->valuedouble != 0 : cJSON_IsTrue(item) != 0);
        case Conversion::String:
            if (!cJSON_IsString(item)) return {};
            return Variant::scalar(BuiltIn::String, std::string(item->valuestring));
        case Conversion::DateTime:
            if (!cJSON_IsString(item)) return {};
            return Variant::scalar(BuiltIn::DateTime, unixSecondsToDateTime(parseiso8601utc(item->valuestring)));
    }
    return {};
}

template <std::size_t N>
bool listed(const char* const (&keys)[N], const char* key) {
    for (const char* k : keys) {
        if (std::strcmp(k, key) == 0) return true;
    }
    return false;
}

// Writes every known key of a state object into the instance's members.
template <std::size_t K, std::size_t I>
void writeState(AddressSpace& space, const AddressSpace::Guard& g, Logger& log, const NodeId& instance,
                const cJSON* json, const StateKey (&keys)[K], const char* const (&ignored)[I]) {
    // Children of an array carry no key, and strcmp below would be handed a null pointer.
    if (!cJSON_IsObject(json)) return;
    for (const cJSON* item = json->child; item; item = item->next) {
        const StateKey* known = nullptr;
        for (const auto& k : keys) {
            // The comparison is case-sensitive: "LOCK" is known, "lock" is not.
            if (std::strcmp(k.key, item->string) == 0) known = &k;
        }
        if (known) {
            Variant value = convert(item, known->conversion);
            // A value of the wrong JSON type is skipped and the member keeps what it had, as does
            // a member whose key is absent from the message.
            if (!value.isEmpty()) findSetValue(space, g, instance, id::HasComponent, known->member, std::move(value));
        } else if (!listed(ignored, item->string)) {
            logf(log, LogLevel::Error, LogCategory::Session, "unknown element: %s", item->string);
        }
    }
}

// Marks the node and its variables one step down. Tools and sensors below it are not reached from
// here; they are marked when makeInstance makes them. A null scope, as for "local", leaves the
// contexts untouched.
void markScope(AddressSpace& space, const AddressSpace::Guard& g, const NodeId& instance, LocationScope* scope) {
    Node* node = space.findMutable(g, instance);
    if (!node || !scope) return;
    node->context = scope;
    for (const auto& r : node->references) {
        if (!r.forward || (r.type != NodeId::num(0, id::HasComponent) && r.type != NodeId::num(0, id::HasProperty))) {
            continue;
        }
        Node* member = space.findMutable(g, r.target);
        if (member && member->nodeClass == NodeClass::Variable) member->context = scope;
    }
}

}  // namespace

StatusCode findSetValue(AddressSpace& space, const AddressSpace::Guard& g, const NodeId& instance,
                        std::uint32_t referenceType, const std::string& name, Variant value) {
    auto member = space.findChild(g, instance, {kModelNamespace, name}, NodeId::num(0, referenceType), false);
    // A missing member is not treated as an error, so callers can offer a value without knowing
    // whether the type has a place for it.
    if (!member.ok()) return member.status() == status::BadNoMatch ? status::Good : member.status();
    DataValue dv;
    dv.value = std::move(value);
    // The time of this write, not the "ts" of the message, which goes into a member of its own.
    dv.sourceTimestamp = currentDateTime();
    return space.writeValue(g, member.value(), dv);
}

StatusCode findSetStringValue(AddressSpace& space, const AddressSpace::Guard& g, const NodeId& instance,
                              const std::string& name, std::string text) {
    return findSetValue(space, g, instance, id::HasComponent, name, Variant::scalar(BuiltIn::String, std::move(text)));
}

StatusCode findSetBooleanValue(AddressSpace& space, const AddressSpace::Guard& g, const NodeId& instance,
                               const std::string& name, bool flag) {
    return findSetValue(space, g, instance, id::HasComponent, name, Variant::scalar(BuiltIn::Boolean, flag));
}

Mirror::Mirror(AddressSpace& space, Logger& log) : space_(space), log_(log) {}

// Returns an empty id if either adding or finishing the node fails. The caller must hold the lock,
// which the guard stands for. Here ns is the namespace of the node id alone: sensors get the
// model's, locations and tools the instance namespace.
NodeId Mirror::makeInstance(const AddressSpace::Guard& g, const NodeId& parent, std::uint16_t ns,
                            const std::string& name, const char* description, std::uint32_t type,
                            LocationScope* scope) {
    Node node;
    node.id = NodeId::num(ns, 0);
    node.browseName = {kInstanceNamespace, name};
    node.displayName = {kEnglish, name};
    node.description = {kEnglish, description};
    node.references.push_back({NodeId::num(0, id::HasTypeDefinition), NodeId::num(kModelNamespace, type), true});
    // The node is moved away here; from now on it is known only by the id in the result.
    auto added = space_.addNode(g, std::move(node), parent, NodeId::num(0, id::Organizes));
    if (!added.ok()) return {};
    if (isBad(space_.finishNode(g, added.value()))) return {};
    // Comes last because markScope follows the references that the node has at that moment.
    markScope(space_, g, added.value(), scope);
    return added.value();
}

void Mirror::writeMac(const AddressSpace::Guard& g, const NodeId& node, const std::string& mac) {
    // "mac" hangs on HasProperty, whereas the state members are found through HasComponent.
    findSetValue(space_, g, node, id::HasProperty, "mac",
                 Variant::scalar(BuiltIn::UInt64, static_cast<std::uint64_t>(mac2int(mac))));
}

// The returned reference points into locations_. Inserting further entries does not move it, since
// unordered_map keeps its elements in place even when it rehashes.
Mirror::LocationEntry& Mirror::getOrCreateLocationNodeId(const AddressSpace::Guard& g, const std::string& location) {
    auto found = locations_.find(location);
    if (found != locations_.end()) return found->second;
    LocationEntry entry;
    if (location == kLocal) {
        // "local" makes no node and gets no scope: its tools go straight below Objects and stay
        // unmarked.
        entry.node = NodeId::num(0, id::ObjectsFolder);
    } else {
        logf(log_, LogLevel::Info, LogCategory::Userland, "New LocationNode: %s", location.c_str());
        auto scope = std::make_unique<LocationScope>();
        // Read before the push below, so the first location gets 0, the next 1, and the index
        // equals the position in scopes_.
        scope->index = scopes_.size();
        // The raw pointer stays good after the move into scopes_, because only ownership moves.
        // The scope has to exist before makeInstance, which stores its address in the nodes.
        entry.scope = scope.get();
        entry.node = makeInstance(g, NodeId::num(0, id::ObjectsFolder), kInstanceNamespace, location, "location",
                                  model::KYVLocation, entry.scope);
        // The node's id is known only once makeInstance has returned.
        scope->node = entry.node;
        scopes_.push_back(std::move(scope));
    }
    return locations_.emplace(location, std::move(entry)).first->second;
}

Mirror::ToolEntry& Mirror::getOrCreateHalterNodeId(const AddressSpace::Guard& g, const std::string& location,
                                                   const std::string& tool) {
    // Makes the location first if this is its first mention, since the tool needs its node as
    // parent and its scope as mark.
    LocationEntry& place = getOrCreateLocationNodeId(g, location);
    auto found = place.tools.find(tool);
    if (found != place.tools.end()) return found->second;
    logf(log_, LogLevel::Info, LogCategory::Userland, "New DatenHalter: %s/%s", location.c_str(), tool.c_str());
    ToolEntry entry;
    entry.node = makeInstance(g, place.node, kInstanceNamespace, tool, "halter", model::KYVDatenhalter, place.scope);
    // The tool's text from the topic doubles as its MAC address; it is written once, when the tool
    // is made.
    writeMac(g, entry.node, tool);
    return place.tools.emplace(tool, std::move(entry)).first->second;
}

void Mirror::toolState(const std::string& location, const std::string& tool, const cJSON* json) {
    auto g = space_.lock();
    ToolEntry& entry = getOrCreateHalterNodeId(g, location, tool);
    if (!json) {
        // If the deletion fails, the map entry stays, so the next message still finds the same
        // node instead of making a second one.
        StatusCode res = space_.deleteNode(g, entry.node);
        logf(log_, LogLevel::Info, LogCategory::Userland, "Delete Halter: %s/%s - res = %d", location.c_str(),
             tool.c_str(), static_cast<int>(res));
        // Its members and sensors went with it.
        if (!isBad(res)) locations_[location].tools.erase(tool);
        // After the erase, entry refers to a destroyed element, so nothing may use it past this
        // point.
        return;
    }
    writeState(space_, g, log_, entry.node, json, kToolKeys, kIgnoredToolKeys);
    const cJSON* gateway = cJSON_GetObjectItemCaseSensitive(json, "gateway");
    // Replaced with each state that carries JSON: a message without a gateway string clears the
    // earlier one.
    entry.gateway = cJSON_IsString(gateway) ? gateway->valuestring : "";
}

std::string Mirror::gatewayOf(const NodeId& tool) {
    auto g = space_.lock();
    // The maps are keyed by text, not by node id, so this looks through the tools one by one.
    for (const auto& [name, location] : locations_) {
        for (const auto& [mac, entry] : location.tools) {
            // The string is copied into the result before the guard releases the lock, so another
            // thread's update cannot change it under the caller.
            if (entry.node == tool) return entry.gateway;
        }
    }
    return {};
}

void Mirror::processSensorMessage(const std::string& location, const std::string& tool, const std::string& sensor,
                                  const cJSON* json) {
    auto g = space_.lock();
    if (!json) {
        // An emptied topic makes nothing, least of all a tool that was deleted.
        auto place = locations_.find(location);
        // The search goes down step by step with find, as operator[] would add empty entries for
        // names not seen before.
        if (place == locations_.end()) return;
        auto owner = place->second.tools.find(tool);
        if (owner == place->second.tools.end()) return;
        auto found = owner->second.sensors.find(sensor);
        if (found == owner->second.sensors.end()) return;
        StatusCode res = space_.deleteNode(g, found->second);
        logf(log_, LogLevel::Info, LogCategory::Userland, "Delete Sensor: %s/%s/%s - res = %d", location.c_str(),
             tool.c_str(), sensor.c_str(), static_cast<int>(res));
        if (!isBad(res)) owner->second.sensors.erase(found);
        return;
    }
    // A sensor may be heard of before its tool; the tool is then made here, with no gateway until
    // its own state arrives.
    ToolEntry& owner = getOrCreateHalterNodeId(g, location, tool);
    auto found = owner.sensors.find(sensor);
    if (found == owner.sensors.end()) {
        logf(log_, LogLevel::Info, LogCategory::Userland, "New Sensor: %s/%s/%s", location.c_str(), tool.c_str(),
             sensor.c_str());
        NodeId node = makeInstance(g, owner.node, kModelNamespace, sensor, "sensor", model::KYVSensor,
                                   locations_[location].scope);
        writeMac(g, node, sensor);
        // Inserting may rehash and invalidate iterators, so found is taken from the result.
        found = owner.sensors.emplace(sensor, node).first;
    }
    writeState(space_, g, log_, found->second, json, kSensorKeys, kIgnoredSensorKeys);
}

// The element must be a non-null JSON object, since its children's keys are compared without a
// check.
const LocationScope* Mirror::applyLocation(std::int64_t id, const cJSON* element) {
    if (id < 0 || id > 999999999) return nullptr;
    auto g = space_.lock();
    // The number becomes the same kind of key as the topic text, so id 7 and topic location "7"
    // share one object, while a topic's "07" would be another.
    LocationEntry& place = getOrCreateLocationNodeId(g, std::to_string(id));
    for (const cJSON* item = element->child; item; item = item->next) {
        if (std::strcmp(item->string, "name") == 0 || std::strcmp(item->string, "factoryName") == 0) {
            // These two keys are spelled like their members, so the key itself serves as the
            // member name; "factoryID" below differs from its member in case.
            if (cJSON_IsString(item)) findSetStringValue(space_, g, place.node, item->string, item->valuestring);
        } else if (std::strcmp(item->string, "factoryID") == 0) {
            // The bound keeps the cast to a 64-bit integer in range and also turns away NaN.
            if (cJSON_IsNumber(item) && std::fabs(item->valuedouble) < 9e18) {
                // Going through the signed type gives a negative number a defined result: -1
                // becomes the largest 64-bit value. A fraction is cut off, so 12.9 gives 12.
                auto factory = static_cast<std::uint64_t>(static_cast<std::int64_t>(item->valuedouble));
                findSetValue(space_, g, place.node, id::HasComponent, "factoryId",
                             Variant::scalar(BuiltIn::UInt64, factory));
            }
        } else if (std::strcmp(item->string, "id") != 0 && std::strcmp(item->string, "permitted") != 0) {
            logf(log_, LogLevel::Error, LogCategory::Userland, "unknown element: %s", item->string);
        }
    }
    // Taken from the argument, not from the element's "id". An object first made by a topic
    // message gets its locationId only here.
    findSetValue(space_, g, place.node, id::HasComponent, "locationId",
                 Variant::scalar(BuiltIn::UInt64, static_cast<std::uint64_t>(id)));
    return place.scope;
}

const LocationScope* Mirror::scopeOf(const std::string& location) {
    auto g = space_.lock();
    auto found = locations_.find(location);
    // Null stands for an unknown location and for "local" alike. A scope may be used after the
    // lock is released, because scopes_ keeps it until the mirror is destroyed.
    return found == locations_.end() ? nullptr : found->second.scope;
}

}  // namespace varrow
