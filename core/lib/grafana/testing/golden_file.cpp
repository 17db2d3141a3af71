/*
 * Compares a document with its golden file, after rewriting that file if the environment asks for
 * it. A missing or unparsable file ends the comparison with a failure that names the path.
 */
#include "core/lib/grafana/testing/golden_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core::grafana::test {

void ExpectGolden(const nlohmann::json& document, const std::string& file) {
  const std::string path = "testdata/" + file;
  if (std::getenv("KYV_UPDATE_GOLDEN")) std::ofstream(path) << document.dump(2) << "\n";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no golden file " << path;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions allows the message below.
  auto want = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(want.is_discarded()) << path << " does not parse";
  EXPECT_EQ(document, want) << path << " differs:\n" << nlohmann::json::diff(want, document).dump(2);
}

}  // namespace core::grafana::test
