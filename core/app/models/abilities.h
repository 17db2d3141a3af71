#pragma once
// Rights of the roles: four ability tables, declared together as one matrix
// (a line per resource, a column per table), each a map from resource to its
// actions; a role's rights are the union of its tables. Fixed at start and
// only read afterwards; any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core::models {

using Abilities = std::map<std::string, std::vector<std::string>, std::less<>>;

const Abilities& DefaultAbilities();
const Abilities& ToolsAdminAbilities();
const Abilities& GatewayAdminAbilities();
const Abilities& FieldbusAbilities();

// True when one of the role's tables lists the action under the resource.
// Unknown roles and resources have no right.
bool Authorized(std::string_view role, std::string_view action, std::string_view resource);

}  // namespace core::models
