#pragma once
// File helpers: moving a file across file systems, existence, whole content,
// directory listing. Stateless; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "shared/result/result.h"

namespace core::helpers {

// Moves by copying and then deleting, so that it also works from a mounted
// volume into the working directory. The destination is created or cut to
// length 0 and gets mode 0644. A source that cannot be deleted afterwards is
// logged at WARNING and left in place: the move still counts as done.
Status MoveMountedFile(const std::string& source, const std::string& destination);

// True for an existing file or directory (symbolic links followed). A failure
// other than "does not exist" is logged at WARNING.
bool FileExists(const std::string& path);

// The whole file; the empty text (and a WARNING) when it cannot be read.
std::string FileContent(const std::string& path);

// The entry names of a directory, unsorted, without "." and ".."; the empty
// list on any failure, without a log line.
std::vector<std::string> ListFiles(const std::string& directory);

// True when `name` can only name an entry of the folder it is joined to: not
// empty, not "." or "..", without "/" and without control characters.
bool PlainFileName(std::string_view name);

}  // namespace core::helpers
