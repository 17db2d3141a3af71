#pragma once
// The firmware store of a cloud installation: the last uploaded image for
// each gateway hardware version, one file per hardware under
// "vol/uploads/firmware" (below core's working directory), and the request
// that asks a gateway's firmware service "firmware" to update itself.
//
// A stored file is named by its hardware version. Its first line is a JSON
// object with "VersionSoftware", "VersionHardware" and "SHA256SUM" (keys in
// any case, others ignored), at most 64 KiB long; the image follows to the
// end of the file. Files are handed out whole, first line included; the
// image and its sum are never looked at here.
//
// Stateless; any thread. Nothing locks the store: Load replaces a file with
// one rename, so a reader sees the old file or the new one whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/cloud/requester.h"
#include "shared/result/result.h"

namespace core::firmware {

inline constexpr const char* kStoreDirectory = "vol/uploads/firmware";
inline constexpr std::size_t kMaxMetadataLine = 64 * 1024;
// No piece handed out is larger, whatever length is asked.
inline constexpr std::size_t kMaxChunk = 1024 * 1024;

struct Metadata {
  std::string VersionSoftware;
  std::string VersionHardware;
  std::string SHA256SUM;

  // All three texts are set.
  bool valid() const;
  // kStoreDirectory/<VersionHardware>.
  std::string filepath() const;
};

// The first line of the file at `path`, decoded; on a decoding error the
// error, with `partial` (when given) holding what was read before it.
Result<Metadata> ReadMetadata(const std::string& path, Metadata* partial = nullptr);

// A stored file: its path, empty when there is none.
struct Stored {
  std::string path;
  Metadata metadata;
};

// The metadata of every entry of the store, in the directory's order (empty
// texts for an entry whose first line cannot be read); empty without a store.
std::vector<Metadata> List();
// The stored file of `hardware`; none for a hardware version that is not a
// plain file name. An unreadable first line is logged at ERROR and the path
// is given with what was decoded.
Stored Find(const std::string& hardware);
// Up to `length` bytes of the file from `offset` (counted from its first
// byte; 0 or less reads from the start): fewer when the file ends first,
// none past its end, never more than kMaxChunk, and never a buffer larger
// than what is left. A negative length is refused; so is a file that cannot
// be opened or read.
Result<std::string> Chunk(const std::string& path, int64_t offset, int64_t length);
// Moves the uploaded file at `path` into the store under its hardware
// version, replacing an earlier one. Refused with "could not parse firmware
// metadata: <why>", "firmware metadata is incomplete", a hardware version
// that is not a plain file name, "could not create target directory" or
// "could not move the upload into the firmware store" (their paths and the
// system's texts logged); the texts name no path, for the uploader's reply.
// The upload stays where it was then.
Status Load(const std::string& path);

// The firmware service of one gateway, as the requester reaches it.
class AtGateway {
 public:
  explicit AtGateway(cloud::RequestSender sender) : sender_(std::move(sender)) {}

  inline static constexpr const char* kService = "firmware";
  inline static constexpr int kTimeoutSeconds = 30;

  // Asks the service to check for `metadata`'s image and update to it
  // (resource "update", action "check", no progress); the request's error.
  Status TriggerFirmwareUpdate(const Metadata& metadata) const;

 private:
  cloud::RequestSender sender_;
};

// The service of `gateway` (the empty text: the local one; none: fails).
AtGateway At(const std::optional<std::string>& gateway);

}  // namespace core::firmware
