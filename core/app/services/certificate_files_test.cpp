/*
 * Runs SettleInterruptedRenewal on a temporary folder laid out as an interrupted renewal could
 * leave it. Each case writes the current files and the copies, settles once, then reads both sets
 * back. Whatever the case, no copy may remain, and the log shows whether there was anything to
 * settle.
 */
#include "core/app/services/certificate_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app/helpers/test_support.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;

// What a start finds of a renewal that the process's end cut off: each
// certificate's current file and its copy ("-" for none).
TEST(CertificateFiles, AStartSettlesARenewalThatWasCutOff) {
  const fs::path folder = fs::temp_directory_path() / ("settle-" + std::to_string(::getpid()));
  auto write = [&](const std::string& name, const std::string& text) {
    if (text == "-") return;
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name) << text;
  };
  auto read = [&](const std::string& name) {
    std::ifstream in(folder / name);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the stream failed and reads as "-"; an empty file would
    // read as "", so the two stay distinct.
    return in ? text.str() : std::string("-");
  };
  using Files = std::vector<std::string>;  // in kCertificates' order
  // With two of three new files present the folder counts as incomplete, so all three old files
  // return and replace the two new ones. A certificate with neither file nor copy stays missing.
  const struct {
    const char* name;
    Files current, copies, after;
    bool logged;
  } cases[] = {
      {"cut off before the manager wrote", {"-", "-", "-"}, {"old CA", "old nginx", "old opcua"},
       {"old CA", "old nginx", "old opcua"}, true},
      {"the manager wrote two of three", {"new CA", "new nginx", "-"}, {"old CA", "old nginx", "old opcua"},
       {"old CA", "old nginx", "old opcua"}, true},
      {"one had no file before", {"-", "-", "-"}, {"old CA", "-", "old opcua"}, {"old CA", "-", "old opcua"}, true},
      {"the manager wrote all three", {"new CA", "new nginx", "new opcua"}, {"old CA", "old nginx", "old opcua"},
       {"new CA", "new nginx", "new opcua"}, true},
      {"no renewal was running", {"CA", "nginx", "opcua"}, {"-", "-", "-"}, {"CA", "nginx", "opcua"}, false},
      {"no certificates at all", {"-", "-", "-"}, {"-", "-", "-"}, {"-", "-", "-"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the files of the case before must go first.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (std::size_t i = 0; i < kCertificates.size(); ++i) {
      write(kCertificates[i], c.current[i]);
      write(std::string(kCertificates[i]) + ".previous", c.copies[i]);
    }
    helpers::testing::CapturedLog log;
    SettleInterruptedRenewal(folder);
    Files after, copiesLeft;
    for (const char* name : kCertificates) {
      after.push_back(read(name));
      copiesLeft.push_back(read(std::string(name) + ".previous"));
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(copiesLeft, (Files{"-", "-", "-"}));
    // Both warnings, for keeping and for restoring, contain this text, so the count is 1 either
    // way and 0 when no copy was found.
    EXPECT_EQ(log.count("certificate renewal"), c.logged ? 1u : 0u);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace core::services
