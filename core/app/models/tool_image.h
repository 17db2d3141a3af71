#pragma once
// The pictures of a tool, one per side ("top", "bottom"), as files in
// "data/tool_images". Stateless; see image_file.h.

#include <optional>
#include <string>

#include "core/app/models/image_file.h"

namespace core::models {

struct Tool;

inline constexpr const char* kToolImageFolder = "data/tool_images";

// "tool_<MAC without colons>_<position>"; none when the tool's identifier is
// not a MAC address or the position is neither "top" nor "bottom".
std::optional<ImageFile> ToolImage(const Tool& tool, const std::string& position);

}  // namespace core::models
