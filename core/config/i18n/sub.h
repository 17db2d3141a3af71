#pragma once
// Template data of a message: placeholder name to the text that replaces
// {{.name}}. Callers format numbers themselves.

#include <map>
#include <string>

namespace core::i18n {

using Sub = std::map<std::string, std::string>;

}  // namespace core::i18n
