/*
 * Files uploaded firmware images by hardware version and reads them back. ReadMetadata takes the
 * first line with firstLine and decodes it with decode; Load and Find both build on it, and List
 * calls Find for each name in the store. Load finishes its checks before it creates a folder or
 * moves anything, so a refused upload leaves the store as it was. Nothing is cached: each call
 * reads the disk again. Chunk works on raw bytes and does not decode the first line.
 */
#include "core/lib/firmware/firmware.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app/helpers/files.h"
#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/lib/log/log.h"

namespace core::firmware {
namespace {

bool sameKey(std::string_view a, std::string_view b) {
  // The parameters are unsigned because std::tolower is undefined for negative char values, which
  // bytes above 127 can be. Texts of different length compare unequal.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Error systemError(const std::string& what, int err) { return Error{what + ": " + std::strerror(err)}; }

// The bytes before the first line end; an error when there is none within
// kMaxMetadataLine bytes. The errors name no path: they go into replies.
Result<std::string> firstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::string("cannot open the file: ") + std::strerror(errno)};
  // One byte more than the limit, so that a line of exactly 65536 bytes still shows its line end
  // at index 65536. A shorter file ends the read with eof and fail set but not bad, and gcount()
  // tells how much arrived.
  std::string line(kMaxMetadataLine + 1, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  if (in.bad()) return Error{"cannot read the file"};
  line.resize(static_cast<std::size_t>(in.gcount()));
  const auto end = line.find('\n');
  if (end == std::string::npos) return Error{"no metadata line of at most 64 KiB"};
  line.resize(end);
  return line;
}

// Fields are stored as they are met, so after an error `out` keeps those decoded before it. Keys
// come in sorted order, capitals first: with both "SHA256SUM" and "sha256sum" present, the second
// one wins.
Status decode(const std::string& line, Metadata& out) {
  if (Status shape = helpers::CheckJsonShape(line, kMaxMetadataLine); !shape) return shape;
  // With exceptions turned off, bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) return Error{"the first line is not JSON"};
  if (!parsed.is_object()) return Error{"the first line is not a JSON object"};
  const std::array<std::pair<std::string_view, std::string*>, 3> fields{
      {{"VersionSoftware", &out.VersionSoftware}, {"VersionHardware", &out.VersionHardware},
       {"SHA256SUM", &out.SHA256SUM}}};
  for (const auto& [key, value] : parsed.items()) {
    for (const auto& [name, field] : fields) {
      if (!sameKey(key, name)) continue;
      if (!value.is_string()) return Error{"'" + key + "' is " + value.type_name() + ", not a string"};
      *field = value.get<std::string>();
    }
  }
  return {};
}

// mkdir -p with `mode` for every folder it makes.
Status makeDirectories(const std::string& path, mode_t mode) {
  // For "vol/uploads/firmware" the prefixes are "vol", "vol/uploads" and the whole path, the last
  // when no slash is left. The path must be relative: a leading slash would make the first prefix
  // empty, which mkdir refuses.
  for (std::size_t slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    struct stat st {};
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return systemError("mkdir " + prefix, errno);
    // EEXIST is also what mkdir reports for a plain file of that name, so the kind is checked
    // separately.
    if (::stat(prefix.c_str(), &st) != 0) return systemError("stat " + prefix, errno);
    if (!S_ISDIR(st.st_mode)) return Error{"mkdir " + prefix + ": not a directory"};
    if (slash == std::string::npos) return {};
  }
}

}  // namespace

bool Metadata::valid() const { return !VersionSoftware.empty() && !VersionHardware.empty() && !SHA256SUM.empty(); }

std::string Metadata::filepath() const { return std::string(kStoreDirectory) + "/" + VersionHardware; }

Result<Metadata> ReadMetadata(const std::string& path, Metadata* partial) {
  Metadata m;
  Result<std::string> line = firstLine(path);
  Status decoded = line ? decode(*line, m) : line.status();
  // Replaces all of the caller's metadata, even when no line could be read.
  if (partial) *partial = m;
  if (!decoded) return Error{decoded.message()};
  return m;
}

std::vector<Metadata> List() {
  std::vector<Metadata> out;
  for (const auto& name : helpers::ListFiles(kStoreDirectory)) {
    Stored s = Find(name);
    // The path is empty when the entry vanished after the listing or its name is refused; such
    // entries are left out.
    if (!s.path.empty()) out.push_back(std::move(s.metadata));
  }
  return out;
}

Stored Find(const std::string& hardware) {
  if (!helpers::PlainFileName(hardware)) return {};
  Stored s;
  // Needed just to build the path. ReadMetadata then overwrites it, so an entry with an unreadable
  // first line ends with a path but an empty hardware version.
  s.metadata.VersionHardware = hardware;
  s.path = s.metadata.filepath();
  if (!helpers::FileExists(s.path)) return {};
  if (auto m = ReadMetadata(s.path, &s.metadata); !m) {
    log::Error("Could not parse firmware metadata: {} ({})", m.message(), s.path);
  }
  return s;
}

Result<std::string> Chunk(const std::string& path, int64_t offset, int64_t length) {
  if (length < 0) return Error{"negative length"};
  // Opened at the end so that tellg() gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return systemError("open " + path, errno);
  const std::streamoff size = in.tellg();
  if (size < 0) return Error{"read " + path + ": cannot tell its size"};
  const auto start = std::max<int64_t>(offset, 0);
  if (start >= size) return std::string();
  // With 100 bytes, offset 95 and length 10 this is min(10, 5, 1048576) = 5. The check above keeps
  // the middle term positive.
  const auto wanted = std::min({length, static_cast<int64_t>(size) - start, static_cast<int64_t>(kMaxChunk)});
  std::string piece(static_cast<std::size_t>(wanted), '\0');
  in.seekg(start);
  in.read(piece.data(), wanted);
  if (in.bad()) return Error{"read " + path + ": read error"};
  // Shortens the piece if the file shrank after its size was taken.
  piece.resize(static_cast<std::size_t>(in.gcount()));
  return piece;
}

Status Load(const std::string& path) {
  Result<Metadata> m = ReadMetadata(path);
  if (!m) return Error{"could not parse firmware metadata: " + m.message()};
  if (!m->valid()) return Error{"firmware metadata is incomplete"};
  // Has to come before filepath() is used: the version is text from the upload, and "../x" would
  // lead out of the store.
  if (!helpers::PlainFileName(m->VersionHardware)) return Error{"firmware hardware version is not a plain file name"};
  if (Status made = makeDirectories(kStoreDirectory, 0744); !made)
    // The uploader gets these words; the paths and the system's texts go to the log.
    return log::Withheld("could not create target directory", made.message());
  // rename() works within one file system only, so uploads must lie on the same one as the store.
  if (std::rename(path.c_str(), m->filepath().c_str()) != 0)
    return log::Withheld("could not move the upload into the firmware store",
                         systemError("rename " + path + " " + m->filepath(), errno).message);
  return {};
}

}  // namespace core::firmware
