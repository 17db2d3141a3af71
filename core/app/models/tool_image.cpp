/*
 * Builds the file name for one side of a tool, checking identifier and position before either
 * becomes part of the name.
 */
#include "tool_image.h"

#include <algorithm>

#include "core/app/models/device.h"
#include "core/app/models/mac_address.h"

namespace core::models {

std::optional<ImageFile> ToolImage(const Tool& tool, const std::string& position) {
  if (!IsMacAddress(tool.macAddress) || (position != "top" && position != "bottom")) return std::nullopt;
  std::string mac = tool.macAddress;
  // Only the colons go; "AB:cd" would become "ABcd".
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  return ImageFile{kToolImageFolder, "tool_" + mac + "_" + position};
}

}  // namespace core::models
