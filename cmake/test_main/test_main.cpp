// The main of every test program. A program holds the tests of several CTest
// tests (cmake/kyv.cmake); each CTest test names its own sources with
// --kyv_sources=<file>[,<file>...], paths below the project, and runs only
// the tests defined in them, within --gtest_filter. Without the flag, every
// test of the program runs.

#include <fnmatch.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kSourcesFlag = "--kyv_sources=";

// Takes --kyv_sources=... out of the arguments; an empty set when absent.
std::set<std::string> TakeSources(int& argc, char** argv) {
  std::set<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kSourcesFlag.size()) != kSourcesFlag) {
      argv[kept++] = argv[i];
      continue;
    }
    std::istringstream list{std::string(arg.substr(kSourcesFlag.size()))};
    for (std::string file; std::getline(list, file, ',');) {
      if (!file.empty()) sources.insert(file);
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return sources;
}

// The file a test was compiled from, as the compiler was given it: absolute,
// or relative to the build when a compiler cache rewrote the path.
bool DefinedIn(std::string_view compiled, const std::set<std::string>& sources) {
  for (const auto& source : sources) {
    if (compiled == source) return true;
    if (compiled.size() > source.size() && compiled.substr(compiled.size() - source.size()) == source &&
        compiled[compiled.size() - source.size() - 1] == '/')
      return true;
  }
  return false;
}

bool MatchesAny(const std::string& name, const std::string& patterns) {
  std::istringstream list{patterns};
  for (std::string pattern; std::getline(list, pattern, ':');) {
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// GoogleTest's filter: positive patterns, then after '-' negative ones.
bool PassesFilter(const std::string& name, const std::string& filter) {
  const auto dash = filter.find('-');
  const std::string positive = filter.substr(0, dash);
  const bool in = positive.empty() || MatchesAny(name, positive);
  return in && (dash == std::string::npos || !MatchesAny(name, filter.substr(dash + 1)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> sources = TakeSources(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (sources.empty()) return RUN_ALL_TESTS();

  const std::string filter = GTEST_FLAG_GET(filter);
  std::string selected;
  bool defined = false;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!DefinedIn(test.file(), sources)) continue;
      defined = true;
      const std::string name = std::string(test.test_suite_name()) + "." + test.name();
      if (!PassesFilter(name, filter)) continue;
      if (!selected.empty()) selected += ':';
      selected += name;
    }
  }
  // A misspelt or moved source would otherwise pass with nothing run.
  if (!defined) {
    std::fprintf(stderr, "no test of this program is defined in the sources given by --kyv_sources\n");
    return 1;
  }
  GTEST_FLAG_SET(filter, selected.empty() ? "-*" : selected);
  return RUN_ALL_TESTS();
}
