/*
 * Checks the version text with its revision taken from the configuration, from a repository made
 * for the test, and from a git that fails or is not found. The tests change state of the whole
 * process: config::Env, environment variables and the working directory. The fixture resets
 * config::Env, and InDirectory restores the directory at the end of the test body, before the
 * fixture's dir is destroyed.
 */
#include "core/app/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/config.h"
#include "core/config/testing/scratch.h"

namespace core::app {
namespace {

namespace fs = std::filesystem;

// Runs the test body in another working directory and comes back.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(back_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path back_;
};

class VersionTest : public ::testing::Test {
 protected:
  void TearDown() override { config::Env = config::Config{}; }
  test::ScratchDir dir;
  test::ScopedEnv env;
};

TEST_F(VersionTest, ConfiguredRevisionWins) {
  config::Env.Versions.Core = "4f2a9c1";
  InDirectory outside(dir.path());
  EXPECT_EQ(VersionFull(), "2.1.7-4f2a9c1");
}

TEST_F(VersionTest, OutsideAGitTreeTheTextEndsInADash) {
  // Git looks for a repository in parent directories too; the ceiling keeps it from going above
  // dir, should the scratch directory lie in a working tree.
  env.set("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  InDirectory outside(dir.path());
  EXPECT_EQ(devRevision(), "");
  EXPECT_EQ(VersionFull(), "2.1.7-");
}

TEST_F(VersionTest, WithoutGitOnThePathTheRevisionIsEmpty) {
  env.set("PATH", dir.path().string());
  EXPECT_EQ(devRevision(), "");
}

TEST_F(VersionTest, ShortRevisionOfTheWorkingTree) {
  std::string repo = dir.path().string();
  // The identity is passed on the command line, as git may refuse to commit on a machine where
  // none is configured.
  std::string setup = "git -C '" + repo + "' init -q && git -C '" + repo +
                      "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m x && git -C '" + repo +
                      "' rev-parse HEAD > '" + repo + "/full' 2>/dev/null";
  if (std::system(setup.c_str()) != 0) GTEST_SKIP() << "git cannot make a repository here";
  std::string full;
  std::ifstream(dir.path() / "full") >> full;
  InDirectory inside(dir.path());

  std::string revision = devRevision();

  EXPECT_GE(revision.size(), 4u);
  EXPECT_TRUE(full.starts_with(revision)) << revision << " of " << full;
  EXPECT_EQ(VersionFull(), "2.1.7-" + revision);
}

TEST(VersionTriple, ComparedMajorFirst) {
  EXPECT_EQ(Version.Text(), "2.1.7");
  EXPECT_LT((VersionTriple{2, 0, 56}), (VersionTriple{2, 0, 57}));
  // The minor number decides before the patch: a patch of 57 does not make up for minor 0 against
  // 1.
  EXPECT_LT((VersionTriple{2, 0, 57}), (VersionTriple{2, 1, 0}));
  EXPECT_LT((VersionTriple{1, 9, 99}), (VersionTriple{2, 0, 0}));
  EXPECT_GT((VersionTriple{3, 0, 0}), Version);
  EXPECT_FALSE((VersionTriple{2, 1, 7}) < Version);
  EXPECT_EQ((VersionTriple{}).Text(), "0.0.0");
}

}  // namespace
}  // namespace core::app
