/*
 * Turns one YAML file into a flat map of identifiers to texts. LoadCatalogue parses the file and
 * flatten walks the tree depth first, throwing on a list; parser errors and shape errors thus meet
 * in one catch and become an Error that starts with the path.
 */
#include "core/config/i18n/catalogue.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <yaml-cpp/yaml.h>

namespace core::i18n {
namespace {

// `id` is the path so far, empty at the root so that no leading dot arises: nested keys a, b, c
// give "a", "a.b", then "a.b.c".
void flatten(const YAML::Node& node, const std::string& id, Messages& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const auto& entry : node) {
        std::string key = entry.first.as<std::string>();
        flatten(entry.second, id.empty() ? key : id + "." + key, out);
      }
      return;
    case YAML::NodeType::Scalar:
      out[id] = node.Scalar();
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return;
    case YAML::NodeType::Sequence:
      break;
  }
  throw YAML::Exception(node.Mark(), "message \"" + id + "\" is a list, not a text");
}

}  // namespace

Result<Messages> LoadCatalogue(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return Error{file.string() + ": " + std::strerror(errno)};
  try {
    YAML::Node root = YAML::Load(in);
    // A bare text as root must stop here: flatten would store it under the empty identifier.
    if (!root.IsNull() && !root.IsMap()) throw YAML::Exception(root.Mark(), "the document is not a mapping");
    Messages messages;
    flatten(root, "", messages);
    return messages;
  } catch (const YAML::Exception& e) {
    return Error{file.string() + ": " + e.what()};
  }
}

std::string LocaleOf(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  return name.substr(0, name.find('.'));
}

}  // namespace core::i18n
