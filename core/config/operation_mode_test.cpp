/*
 * These tests drive the operating-mode file through real files, each case in a scratch folder of
 * its own. The write test compares the exact text and permission bits, then reads the file back;
 * the rewrite test starts from a file open to everyone; the read test feeds hand-written text to
 * the loader. Expected texts are compact JSON, so a change of spacing or key order in the writer
 * fails them.
 */
#include "core/config/operation_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/config/testing/scratch.h"

namespace core::config {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes; a file that cannot be opened gives an empty string, which fails the
// comparison with the expected text.
std::string modeFileText(const fs::path& root) {
  std::ifstream in(root / kModeFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OperationModeFile, WrittenPrivateWithEmptyKeysLeftOut) {
  OperationMode full{.Mode = "cloud", .CloudAddress = "ssl://cloud:8883", .GatewayID = "gw-1", .LocationID = 42,
                     .CertCSR = "csr", .CertKEY = "key", .CertCRT = "crt", .RootCaCRT = "ca", .PSK = "psk"};
  struct Case { const char* name; OperationMode record; const char* text; };
  const Case cases[] = {
      {"only mode", OperationMode{.Mode = "slim"}, R"({"mode":"slim"})"},
      {"empty mode is still written", OperationMode{}, R"({"mode":""})"},
      {"every key, in file order", full,
       R"({"mode":"cloud","cloudAddress":"ssl://cloud:8883","gatewayID":"gw-1","locationID":42,)"
       R"("certCSR":"csr","certKEY":"key","certCRT":"crt","rootCaCRT":"ca","psk":"psk"})"},
      {"zero location left out", OperationMode{.Mode = "cloud", .GatewayID = "g"}, R"({"mode":"cloud","gatewayID":"g"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir root;  // no data folder yet
    ASSERT_TRUE(WriteOperationMode(c.record, root.path()).ok());
    EXPECT_EQ(modeFileText(root.path()), c.text);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kModeFile).c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits besides the nine permission bits,
    // so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Result<OperationMode> back = loadOperationMode(root.path());
    ASSERT_TRUE(back.ok()) << back.message();
    // Keys left out of the file must come back as the members' defaults, so even the empty record
    // compares equal.
    EXPECT_EQ(*back, c.record);
  }
}

TEST(OperationModeFile, RewriteReplacesTheOldFile) {
  test::ScratchDir root;
  fs::path file = root.write(kModeFile, R"({"mode":"cloud","psk":"old secret, readable by all"})");
  // With the old file open to everyone, a rewrite that kept its permissions would fail the last
  // check.
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(WriteOperationMode(OperationMode{.Mode = "standalone"}, root.path()).ok());
  EXPECT_EQ(modeFileText(root.path()), R"({"mode":"standalone"})");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OperationModeFile, ReadRejectsWrongTypesAndIgnoresUnknownKeys) {
  struct Case { const char* text; bool ok; const char* detail; };
  const Case cases[] = {
      {R"({"mode":"slim","colour":"blue","nested":{"a":1}})", true, ""},
      {R"({"mode":"slim","psk":null,"locationID":null})", true, ""},
      {R"({"mode":7})", false, "\"mode\""},
      {R"({"mode":"cloud","locationID":"7"})", false, "\"locationID\""},
      {R"({"mode":"cloud","locationID":-1})", false, "\"locationID\""},
      {R"({"mode":"cloud","locationID":1.5})", false, "\"locationID\""},
      {R"({"mode":"cloud","psk":{"k":1}})", false, "\"psk\""},
      {R"("cloud")", false, "not a JSON object"},
      {"{", false, "could not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::ScratchDir root;
    root.write(kModeFile, c.text);
    Result<OperationMode> m = loadOperationMode(root.path());
    ASSERT_EQ(m.ok(), c.ok) << (m.ok() ? "" : m.message());
    if (m.ok()) {
      // Both accepted texts carry mode "slim", so this shows that the unknown or null keys beside
      // it left it alone.
      EXPECT_EQ(m->Mode, "slim");
    } else {
      // Matching a part of the message is enough to prove that the error names the offending key.
      EXPECT_NE(m.message().find(c.detail), std::string::npos) << m.message();
    }
  }
}

}  // namespace
}  // namespace core::config
