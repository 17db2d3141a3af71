// The binding of client ids to accounts, from account files of a temporary
// folder; the broker-level behaviour is core_broker_acl_test's.

#include "bound_client_ids.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace kyv::broker {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder, so account files of one test are not seen by another; TearDown
// removes it with whatever was written.
class BoundClientIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kyv-bound-ids-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    // Through a new file, as the broker's tools replace theirs.
    auto tmp = dir_ / (name + ".new");
    // The temporary stream closes at the end of this statement, so the text is on disk under the
    // old name before the rename shows it.
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ / name);
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(BoundClientIdsTest, ABoundIdIsAdmittedOnlyForItsAccount) {
  // Only "core", "ui" and the gateway's identifier become names: the comment, the empty line, the
  // line without a colon and the one starting with a colon are skipped.
  BoundClientIds bound({write("passwords", "core:$7$x\nui:$7$y\n# aa-bb:not an account\n\nbad line\n:empty\n"),
                        write("psk", "00-11-22-33-44-55:00ff\n")});
  ASSERT_TRUE(bound.Refresh().ok());
  struct Case {
    const char* clientId;
    const char* login;
    bool admitted;
  } cases[] = {
      {"core_services", "core", true},
      {"core_services", "ui", false},
      {"core_services", nullptr, false},
      {"vellit", "vellit", true},  // reserved, in no file
      {"vellit", "core", false},
      {"proxy", "proxy", true},
      {"proxy", "ui", false},
      {"core_proxy", "core", true},
      {"core_proxy", "ui", false},
      {"core_successor", "core", true},
      {"core_successor", "ui", false},
      {"opcua", "varrow", true},
      {"opcua", "ui", false},
      {"opcua", "core", false},
      {"00-11-22-33-44-55", "00-11-22-33-44-55", true},
      {"00-11-22-33-44-55", "ui", false},
      {"00-11-22-33-44-55", "core", false},
      {"ui", "core", false},  // every account's name is bound
      {"aa-bb", "ui", true},  // a comment names nobody
      {"bad line", "ui", true},
      {"", "ui", true},
      {"3f0c9e1a-5b7d-4c2e-9a41-7d2b8e6f1c30", "ui", true},
      {"3f0c9e1a-5b7d-4c2e-9a41-7d2b8e6f1c30", nullptr, true},
  };
  for (const auto& c : cases) {
    // A null login must not be streamed as a C string, so it is printed as "-".
    EXPECT_EQ(bound.Admits(c.clientId, c.login), c.admitted) << c.clientId << " as " << (c.login ? c.login : "-");
  }
  EXPECT_EQ(bound.Owner("core_services"), "core");
  EXPECT_EQ(bound.Owner("00-11-22-33-44-55"), "00-11-22-33-44-55");
  EXPECT_EQ(bound.Owner("nobody"), std::nullopt);
}

TEST_F(BoundClientIdsTest, AChangedFileIsReadAgainAndAnUnreadableOneKeepsItsNames) {
  auto psk = write("psk", "gw-1:00ff\n");
  BoundClientIds bound({psk});
  ASSERT_TRUE(bound.Refresh().ok());
  EXPECT_FALSE(bound.Admits("gw-1", "ui"));
  EXPECT_TRUE(bound.Admits("gw-2", "ui"));

  // Both texts are 10 bytes long, so the size cannot reveal the change; the renamed file's new
  // inode does, even within one timestamp tick.
  write("psk", "gw-2:00ff\n");
  ASSERT_TRUE(bound.Refresh().ok());
  EXPECT_TRUE(bound.Admits("gw-1", "ui"));
  EXPECT_FALSE(bound.Admits("gw-2", "ui"));

  // With the file gone stat fails, and Refresh moves on without touching the names, so "gw-2"
  // stays bound.
  fs::remove(psk);
  EXPECT_FALSE(bound.Refresh().ok());
  EXPECT_FALSE(bound.Admits("gw-2", "ui"));
}

TEST_F(BoundClientIdsTest, AMissingFileIsAnError) {
  BoundClientIds bound({dir_ / "none"});
  auto st = bound.Refresh();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("none"), std::string::npos);
  // Called directly, the reader fails by itself at file_size, without the stat in Refresh.
  EXPECT_FALSE(ReadAccountNames(dir_ / "none").ok());
}

}  // namespace
}  // namespace kyv::broker
