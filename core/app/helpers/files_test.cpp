/*
 * Exercises the file helpers on real files in temporary folders, checking results together with
 * the warnings they log. Several tests read files back through FileContent, so a fault there would
 * also show up in the tests of the move.
 */
#include "core/app/helpers/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/app/helpers/test_support.h"

namespace core::helpers {
namespace {

using testing::CapturedLog;
using testing::TempDir;
using testing::WriteText;

// The mask keeps the set-user-id, set-group-id and sticky bits besides the nine permission bits,
// so an unexpected one fails the comparison too.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one test and puts the old one back.
class Umask {
 public:
  // The call installs the new mask and returns the old one in a single step. The mask belongs to
  // the whole process, so files made by other threads meanwhile are affected as well.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(MoveMountedFile, CopiesWithMode0644AndDeletesTheSource) {
  TempDir dir;
  struct Case { const char* name; bool destinationExists; mode_t mask; };
  for (const Case& c : {Case{"new", false, 0}, Case{"new, strict mask", false, 077}, Case{"existing", true, 0}}) {
    SCOPED_TRACE(c.name);
    Umask mask(c.mask);
    const std::string source = dir.file("source"), destination = dir.file("destination");
    WriteText(source, std::string(200000, 'x') + "end");  // more than one buffer
    if (c.destinationExists) {
      WriteText(destination, std::string(500000, 'o'));  // longer: must be cut
      ::chmod(destination.c_str(), 0600);
    }
    ASSERT_TRUE(MoveMountedFile(source, destination).ok());
    EXPECT_EQ(FileContent(destination), std::string(200000, 'x') + "end");
    // Also expected of a destination set to 0600 beforehand. The mode passed to open counts only
    // when the file is created, so an existing one needs its mode set separately.
    EXPECT_EQ(permissions(destination), 0644u);
    EXPECT_FALSE(std::filesystem::exists(source));
  }
}

TEST(MoveMountedFile, FailuresKeepTheSource) {
  TempDir dir;
  const std::string source = dir.file("source");
  Status missing = MoveMountedFile(dir.file("missing"), dir.file("destination"));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("missing"), std::string::npos) << missing.message();
  // Nothing was created, because the source is opened before the destination.
  EXPECT_FALSE(std::filesystem::exists(dir.file("destination")));

  WriteText(source, "data");
  Status noFolder = MoveMountedFile(source, dir.file("no/such/folder"));
  EXPECT_FALSE(noFolder.ok());
  EXPECT_EQ(FileContent(source), "data");

  // A directory opens but cannot be read: the copy fails.
  std::filesystem::create_directory(dir.file("folder"));
  Status unreadable = MoveMountedFile(dir.file("folder"), dir.file("copy"));
  EXPECT_FALSE(unreadable.ok());
  // The prefix shows which step failed: opening a directory read-only succeeds and only the read
  // is refused.
  EXPECT_TRUE(unreadable.message().starts_with("read " + dir.file("folder"))) << unreadable.message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

// Files of /proc can be read but not deleted, even by root.
TEST(MoveMountedFile, UndeletableSourceStillCountsAsMoved) {
  TempDir dir;
  CapturedLog log;
  const std::string destination = dir.file("version");
  ASSERT_TRUE(MoveMountedFile("/proc/version", destination).ok());
  // Files of /proc report a size of 0, so a copy that relied on the reported size would come out
  // empty.
  EXPECT_FALSE(FileContent(destination).empty());
  EXPECT_EQ(FileContent(destination), FileContent("/proc/version"));
  EXPECT_TRUE(std::filesystem::exists("/proc/version"));
  EXPECT_EQ(log.count("Could not delete source file: remove /proc/version: "), 1u);
}

// A dangling link counts as missing without a warning, since stat follows it and finds nothing. A
// path below a regular file fails with ENOTDIR instead of ENOENT, which is the case that warns.
TEST(FileExists, FilesAndDirectoriesExist) {
  TempDir dir;
  CapturedLog log;
  WriteText(dir.file("file"), "");
  std::filesystem::create_symlink(dir.file("file"), dir.file("link"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
  struct Case { std::string path; bool exists; size_t warnings; };
  for (const Case& c : {Case{dir.file("file"), true, 0}, Case{dir.path(), true, 0}, Case{dir.file("link"), true, 0},
                        Case{dir.file("missing"), false, 0}, Case{dir.file("dangling"), false, 0},
                        Case{dir.file("file/below"), false, 1}}) {  // a file on the way: not "does not exist"
    // The captured log collects over all cases, so each one is judged by the difference.
    size_t before = log.count("Cannot stat file:");
    EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(log.count("Cannot stat file:") - before, c.warnings) << c.path;
  }
}

TEST(FileContent, WholeFileOrEmptyWithWarning) {
  TempDir dir;
  CapturedLog log;
  // The length is given because the text holds a zero byte: 8 + 1 + 8 + 1 + 6 = 24. Without it the
  // string would end after 17 characters.
  const std::string bytes("line one\nline two\0binary", 24);
  WriteText(dir.file("f"), bytes);
  EXPECT_EQ(FileContent(dir.file("f")), bytes);
  EXPECT_EQ(FileContent(dir.file("missing")), "");
  const std::string missing = dir.file("missing");
  // The path appears twice, once from FileContent's own text and once from the error of the failed
  // open.
  EXPECT_EQ(log.count("Error reading file " + missing + ": open " + missing + ": No such file or directory"), 1u);
  EXPECT_EQ(FileContent(dir.path()), "");  // a directory cannot be read as text
}

TEST(ListFiles, EntryNamesOrNothing) {
  TempDir dir;
  CapturedLog log;
  WriteText(dir.file("a.txt"), "");
  WriteText(dir.file("b.bin"), "");
  std::filesystem::create_directory(dir.file("sub"));
  std::vector<std::string> names = ListFiles(dir.path());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin", "sub"}));
  EXPECT_TRUE(ListFiles(dir.file("missing")).empty());
  EXPECT_TRUE(ListFiles(dir.file("a.txt")).empty());
  // Covers the two failures above as well: unlike the other helpers, a listing that fails stays
  // silent.
  EXPECT_TRUE(log.lines().empty());
}

// Three dots form an ordinary name, while one or two do not. The name with a zero byte is built
// with its length, or it would be cut to a plain "a" and pass.
TEST(PlainFileName, OnlyNamesInsideTheFolder) {
  const std::pair<std::string, bool> cases[] = {
      {"v1.2_rev-A", true}, {"...", true},    {".hidden", true},   {"", false},
      {".", false},         {"..", false},    {"../x", false},     {"a/b", false},
      {"/etc", false},      {"a\nb", false}, {"a\tb", false},    {std::string("a\0b", 3), false},
      {"a\x7f", false},    {"ü.bin", true},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(PlainFileName(name), plain) << name;
}

}  // namespace
}  // namespace core::helpers
