/*
 * Runs the JSON file helpers against real files in a scratch folder and checks the content, the
 * mode and the number of folder entries afterwards. An entry count of 1 shows that nothing stayed
 * beside the target. Reading is tested over a table of good, broken, empty and absent files.
 */
#include "core/app/helpers/json_helpers/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/testing/scratch.h"

namespace core::json_helpers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t permissionsOf(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits from st_mode, so the result compares directly with values
  // such as 0644.
  return st.st_mode & 07777;
}

size_t entriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteJSONFile, CompactInKeyOrderWithItsPermissions) {
  using Writer = Status (*)(const fs::path&, const Json&);
  struct Case { const char* name; Writer write; mode_t permissions; };
  for (const Case& c : {Case{"plain", WriteJSONFile, 0644}, Case{"secret", WriteSecretJSONFile, 0600}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    fs::path file = dir.path() / "f.json";
    // An older file with other permissions is replaced, not reused.
    dir.write("f.json", "old content that is longer than the new one");
    fs::permissions(file, fs::perms::all);
    // With a umask of 0 nothing is masked away, so a mode wider than the intended one would show
    // up below.
    mode_t oldUmask = ::umask(0);

    Status s = c.write(file, Json{{"z", 1}, {"a", "x y"}, {"m", {{"k", true}}}});

    ::umask(oldUmask);
    ASSERT_TRUE(s.ok()) << s.message();
    // z stays before a because ordered_json keeps insertion order; plain nlohmann::json would sort
    // the keys.
    EXPECT_EQ(contentOf(file), R"({"z":1,"a":"x y","m":{"k":true}})");
    EXPECT_EQ(permissionsOf(file), c.permissions);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file is left behind";
  }
}

TEST(WriteJSONFile, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  test::ScratchDir dir;
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(dir.path() / "mode.json" / "inside");
  // The temporary file is already complete when the rename fails, so this covers the late cleanup
  // with unlink.
  Status s = WriteSecretJSONFile(dir.path() / "mode.json", Json{{"mode", "cloud"}});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("mode.json"), std::string::npos) << s.message();
  EXPECT_TRUE(fs::is_directory(dir.path() / "mode.json" / "inside"));
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // Here mkstemp itself fails because the folder does not exist, which takes the early return
  // before there is anything to remove.
  s = WriteJSONFile(dir.path() / "missing" / "f.json", Json::object());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("f.json"), std::string::npos) << s.message();
}

TEST(WriteWholeFile, BytesAsGivenWithTheGivenMode) {
  test::ScratchDir dir;
  dir.write("cert.der", "an older, longer entry");
  // An owner-read-only target does not stop the write: the old file is never opened, and a rename
  // depends on the rights of the folder.
  fs::permissions(dir.path() / "cert.der", fs::perms::owner_read);
  // The explicit length of 5 is needed because the third byte is 0; without it the string would
  // end after two bytes.
  const std::string bytes("\x30\x82\x00\x01\xff", 5);
  ASSERT_TRUE(WriteWholeFile(dir.path() / "cert.der", bytes, 0644));
  EXPECT_EQ(contentOf(dir.path() / "cert.der"), bytes);
  EXPECT_EQ(permissionsOf(dir.path() / "cert.der"), 0644u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteJSONFile, InvalidUTF8IsReplacedNotFatal) {
  test::ScratchDir dir;
  fs::path file = dir.path() / "f.json";
  ASSERT_TRUE(WriteJSONFile(file, Json{{"t", "a\xff"}}).ok());
  // 0xFF cannot occur in UTF-8, so this one byte comes out as the three bytes of U+FFFD.
  EXPECT_EQ(contentOf(file), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(ReadJSONFile, DecodesOrFailsWithThePath) {
  test::ScratchDir dir;
  struct Case { const char* name; const char* content; bool ok; };
  for (const Case& c : {Case{"object", R"({"b":1,"a":[true,null]})", true}, Case{"not JSON", "{mode: slim}", false},
                        Case{"empty", "", false}, Case{"trailing text", "{} {}", false},
                        Case{"missing", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / (std::string(c.name) + ".json");
    // A null content leaves the file uncreated, which is the "missing" case; the "empty" case does
    // create one.
    if (c.content) dir.write(file.filename(), c.content);
    Result<Json> j = ReadJSONFile(file);
    ASSERT_EQ(j.ok(), c.ok) << (j.ok() ? "" : j.message());
    if (c.ok) {
      // Equal text also shows that b is still ahead of a, as in the file.
      EXPECT_EQ(j->dump(), c.content);
    } else {
      EXPECT_NE(j.message().find(file.string()), std::string::npos) << j.message();
    }
  }
}

}  // namespace
}  // namespace core::json_helpers
