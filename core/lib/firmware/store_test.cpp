/*
 * Runs the store's functions on real files in a scratch directory. The store's path is relative,
 * so the fixture changes the working directory for each test and goes back afterwards. Most tests
 * write an upload, pass it to Load and then look at the result through Find, List, Chunk or the
 * file system. CapturedLog shows the details that the returned errors leave out.
 */
#include "core/lib/firmware/firmware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app/helpers/files.h"
#include "core/app/helpers/test_support.h"
#include "core/config/testing/scratch.h"

namespace core::firmware {
namespace {

namespace fs = std::filesystem;
using helpers::testing::CapturedLog;

const std::string kMetadata = R"({"VersionSoftware":"2.1.0","VersionHardware":"rpi-cm4","SHA256SUM":"ab12"})";

// Runs each test in a fresh working directory, as core runs in its own.
class FirmwareStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Goes back before dir_ is destroyed, so the process is not left in a removed directory.
  void TearDown() override { fs::current_path(previous_); }

  // An upload in vol/uploads, as the reverse proxy leaves it.
  std::string upload(const std::string& name, const std::string& content) const {
    dir_.write("vol/uploads/" + name, content);
    return "vol/uploads/" + name;
  }

 private:
  core::test::ScratchDir dir_;
  fs::path previous_;
};

TEST_F(FirmwareStoreTest, LoadMovesTheUploadUnderItsHardwareAndReplacesAnOlderOne) {
  ASSERT_TRUE(Load(upload("a1b2", kMetadata + "\nIMAGE-1")));
  // Load moves the file, so the upload's own name is gone afterwards.
  EXPECT_FALSE(fs::exists("vol/uploads/a1b2"));
  EXPECT_EQ(helpers::FileContent("vol/uploads/firmware/rpi-cm4"), kMetadata + "\nIMAGE-1");
  struct stat st {};
  ASSERT_EQ(::stat(kStoreDirectory, &st), 0);
  // The usual umask 022 takes nothing off 0744, whose group and other bits are read only.
  EXPECT_EQ(st.st_mode & 0777, 0744u);

  // Keys in other cases and an unknown key are accepted. The version is lower than the stored
  // 2.1.0 and still replaces it: Load does not compare versions.
  const std::string newer = R"({"versionsoftware":"1.9.0","VERSIONHARDWARE":"rpi-cm4","Sha256Sum":"cd34","x":1})";
  ASSERT_TRUE(Load(upload("c3d4", newer + "\nIMAGE-0")));
  EXPECT_EQ(helpers::FileContent("vol/uploads/firmware/rpi-cm4"), newer + "\nIMAGE-0");

  Stored found = Find("rpi-cm4");
  EXPECT_EQ(found.path, "vol/uploads/firmware/rpi-cm4");
  EXPECT_EQ(found.metadata.VersionSoftware, "1.9.0");
  EXPECT_EQ(found.metadata.VersionHardware, "rpi-cm4");
  EXPECT_EQ(found.metadata.SHA256SUM, "cd34");
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].SHA256SUM, "cd34");
}

TEST_F(FirmwareStoreTest, LoadRefusesBadMetadataAndKeepsTheUpload) {
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"not json\nIMAGE", "could not parse firmware metadata: the first line is not JSON"},
      {"[1,2]\nIMAGE", "could not parse firmware metadata: the first line is not a JSON object"},
      {R"({"VersionSoftware":2,"VersionHardware":"h","SHA256SUM":"s"})" "\n",
       "could not parse firmware metadata: 'VersionSoftware' is number, not a string"},
      {kMetadata, "could not parse firmware metadata: no metadata line of at most 64 KiB"},
      {"", "could not parse firmware metadata: no metadata line of at most 64 KiB"},
      {std::string(kMaxMetadataLine + 1, ' ') + "\n", "could not parse firmware metadata: no metadata line"},
      {std::string(100, '[') + "\n", "could not parse firmware metadata: "},
      {R"({"VersionSoftware":"1","VersionHardware":"h","SHA256SUM":""})" "\n", "firmware metadata is incomplete"},
      {R"({"VersionSoftware":"1","VersionHardware":"h"})" "\n", "firmware metadata is incomplete"},
      {R"({"VersionSoftware":"1","VersionHardware":"../x","SHA256SUM":"s"})" "\n",
       "firmware hardware version is not a plain file name"},
      {R"({"VersionSoftware":"1","VersionHardware":"..","SHA256SUM":"s"})" "\n",
       "firmware hardware version is not a plain file name"},
      {R"({"VersionSoftware":"1","VersionHardware":"a\u0000b","SHA256SUM":"s"})" "\n",
       "firmware hardware version is not a plain file name"},
  };
  for (const auto& c : cases) {
    const std::string path = upload("u", c.content);
    Status st = Load(path);
    // Cut to 80 characters because one case holds over 64 KiB.
    EXPECT_FALSE(st) << c.content.substr(0, 80);
    // Compares just the beginning, so a case may leave out the end of a message, as the one with
    // 100 brackets does.
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
    EXPECT_TRUE(fs::exists(path));
  }
  // No case got as far as creating the folder, since the metadata is checked first.
  EXPECT_FALSE(fs::exists(kStoreDirectory));
  // Where "../x" would have ended up, seen from the store.
  EXPECT_FALSE(fs::exists("vol/uploads/x"));
}

TEST_F(FirmwareStoreTest, LoadReportsAStoreThatCannotBeMade) {
  // Puts a plain file at the store's path: mkdir then reports EEXIST, and the check of its kind
  // finds no directory.
  upload("firmware", "a file where the store belongs");
  CapturedLog log;
  Status st = Load(upload("u", kMetadata + "\n"));
  // The path only in the log: the error goes into the uploader's reply.
  EXPECT_EQ(st.message(), "could not create target directory");
  EXPECT_EQ(log.count("could not create target directory: mkdir vol/uploads/firmware: not a directory"), 1u);
  EXPECT_TRUE(fs::exists("vol/uploads/u"));
}

TEST_F(FirmwareStoreTest, ListAndFindShowUnreadableEntriesWithEmptyMetadata) {
  CapturedLog log;
  EXPECT_TRUE(List().empty());  // no store yet
  ASSERT_TRUE(Load(upload("u", kMetadata + "\nIMAGE")));
  // Written straight into the store, because Load would refuse this first line.
  upload("firmware/broken", "garbage\n");

  Stored broken = Find("broken");
  EXPECT_EQ(broken.path, "vol/uploads/firmware/broken");
  EXPECT_FALSE(broken.metadata.valid());
  // Counted before List() runs below: that reads the entry again through Find and logs the same
  // message once more.
  EXPECT_EQ(log.count("Could not parse firmware metadata: the first line is not JSON"), 1u);

  auto listed = List();
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> hardware{listed[0].VersionHardware, listed[1].VersionHardware};
  // The directory's order is not fixed. The empty text belongs to the broken entry, whose hardware
  // version is not filled in from its file name.
  std::sort(hardware.begin(), hardware.end());
  EXPECT_EQ(hardware, (std::vector<std::string>{"", "rpi-cm4"}));

  // "missing" is a plain name without a file. "../firmware/rpi-cm4" does lead to an existing file,
  // so only the check of the name can turn it down.
  for (const char* name : {"missing", "", ".", "..", "../firmware/rpi-cm4", "/etc/passwd"}) {
    Stored none = Find(name);
    EXPECT_EQ(none.path, "") << name;
    EXPECT_EQ(none.metadata.VersionSoftware, "") << name;
  }
}

TEST_F(FirmwareStoreTest, ChunkReadsAnyRangeOfTheWholeFile) {
  ASSERT_TRUE(Load(upload("u", kMetadata + "\n0123456789")));
  const std::string file = "vol/uploads/firmware/rpi-cm4";
  const std::string whole = kMetadata + "\n0123456789";
  const auto size = static_cast<int64_t>(whole.size());
  // Offsets count from the first line, not from the image. The last four bytes are "6789", so
  // three bytes from size - 4 give "678", while ten bytes from size - 2 stop at the end with "89".
  const struct {
    int64_t offset, length;
    std::string piece;
  } cases[] = {
      {0, 1000, whole},
      {0, size, whole},
      {0, 0, ""},
      {0, 5, whole.substr(0, 5)},
      {-7, 5, whole.substr(0, 5)},
      {size - 4, 3, "678"},
      {size - 2, 10, "89"},
      {size, 10, ""},
      {size + 100, 10, ""},
  };
  for (const auto& c : cases) {
    auto piece = Chunk(file, c.offset, c.length);
    ASSERT_TRUE(piece) << c.offset << " " << piece.message();
    EXPECT_EQ(*piece, c.piece) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(Chunk(file, 0, -1).message(), "negative length");
  auto missing = Chunk("vol/uploads/firmware/none", 0, 10);
  EXPECT_EQ(missing.message(), "open vol/uploads/firmware/none: No such file or directory");
}

TEST_F(FirmwareStoreTest, ChunkNeverHandsOutMoreThanOneMebibyte) {
  // One and a half MiB, so the first piece meets the limit and the second meets the end of the
  // file.
  const std::string image(kMaxChunk + kMaxChunk / 2, 'x');
  ASSERT_TRUE(Load(upload("u", kMetadata + "\n" + image)));
  const std::string file = "vol/uploads/firmware/rpi-cm4";
  // The 1 is the line end between metadata and image.
  const auto size = static_cast<int64_t>(kMetadata.size() + 1 + image.size());
  auto first = Chunk(file, 0, INT32_MAX);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxChunk);
  auto rest = Chunk(file, static_cast<int64_t>(kMaxChunk), INT32_MAX);
  ASSERT_TRUE(rest);
  // What remains is half a MiB plus the first line and its line end, which is below the limit.
  EXPECT_EQ(static_cast<int64_t>(rest->size()), size - static_cast<int64_t>(kMaxChunk));
}

}  // namespace
}  // namespace core::firmware
