#pragma once
// The mirror of the broker's state topics in the address space: one
// KYVLocation object per location below Objects, one KYVDatenhalter per tool
// below its location (tools of "local" directly below Objects), one KYVSensor
// per sensor below its tool. Objects are made on first sight, never twice,
// and found again through indexes kept beside the address space.
//
// Threads: any (the MQTT network threads). Every public call takes the
// address-space lock for its whole work, so a find-or-make is one step.
// Lock order: the address-space lock, then the logger's.
//
// Every node of a location's subtree (the location, its members, its tools
// and sensors and their members) carries the location's LocationScope as
// node context, so one look at a node's context tells whose it is.

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/log.h"

namespace varrow {

// Marks a location object and everything below it. Lives as long as the
// Mirror (location objects are never deleted); `index` is dense from 0.
struct LocationScope {
    opcua::NodeId node;
    std::size_t index = 0;
};

class Mirror {
public:
    // `space` must hold the model (kyv_system) and outlive the mirror.
    Mirror(opcua::AddressSpace& space, opcua::Logger& log);

    // A message of evt2/locations/<location>/tools/<tool>; null json: the
    // topic was emptied, the tool object goes.
    void toolState(const std::string& location, const std::string& tool, const cJSON* json);
    // A message of evt2/locations/<location>/tools/<tool>/sensors/<sensor>.
    void processSensorMessage(const std::string& location, const std::string& tool, const std::string& sensor,
                              const cJSON* json);
    // One element of a location answer that core marks permitted: finds or
    // makes location `id` and writes name, factoryName, factoryId and
    // locationId. Returns the location's scope, null for a bad id.
    const LocationScope* applyLocation(std::int64_t id, const cJSON* element);

    // The scope of location text `location`; null when it has no object.
    const LocationScope* scopeOf(const std::string& location);
    // The relay gateway that the latest state of the tool object `tool`
    // names; empty when it names none or there is no such tool.
    std::string gatewayOf(const opcua::NodeId& tool);

private:
    struct ToolEntry {
        opcua::NodeId node;
        std::string gateway;  // of its latest state
        std::unordered_map<std::string, opcua::NodeId> sensors;
    };
    struct LocationEntry {
        opcua::NodeId node;  // Objects for "local"
        LocationScope* scope = nullptr;  // null for "local"
        std::unordered_map<std::string, ToolEntry> tools;
    };

    LocationEntry& getOrCreateLocationNodeId(const opcua::AddressSpace::Guard& g, const std::string& location);
    ToolEntry& getOrCreateHalterNodeId(const opcua::AddressSpace::Guard& g, const std::string& location,
                                       const std::string& tool);
    // Adds an instance of `type` below `parent` and marks its subtree with `scope`.
    opcua::NodeId makeInstance(const opcua::AddressSpace::Guard& g, const opcua::NodeId& parent, std::uint16_t ns,
                               const std::string& name, const char* description, std::uint32_t type,
                               LocationScope* scope);
    void writeMac(const opcua::AddressSpace::Guard& g, const opcua::NodeId& node, const std::string& mac);

    opcua::AddressSpace& space_;
    opcua::Logger& log_;
    std::vector<std::unique_ptr<LocationScope>> scopes_;
    std::unordered_map<std::string, LocationEntry> locations_;
};

// Finds the member `name` (model namespace) of `instance` by one forward step
// of `referenceType` and writes its value. BadNoMatch of the look-up counts as
// Good (nothing written); otherwise the look-up's or the write's status.
opcua::StatusCode findSetValue(opcua::AddressSpace& space, const opcua::AddressSpace::Guard& g,
                               const opcua::NodeId& instance, std::uint32_t referenceType, const std::string& name,
                               opcua::Variant value);
opcua::StatusCode findSetStringValue(opcua::AddressSpace& space, const opcua::AddressSpace::Guard& g,
                                     const opcua::NodeId& instance, const std::string& name, std::string text);
opcua::StatusCode findSetBooleanValue(opcua::AddressSpace& space, const opcua::AddressSpace::Guard& g,
                                      const opcua::NodeId& instance, const std::string& name, bool flag);

}  // namespace varrow
