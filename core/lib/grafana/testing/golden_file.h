#pragma once
// Dashboard documents compared whole with golden files in testdata/ below
// the test's working directory; KYV_UPDATE_GOLDEN=1 rewrites the files
// first. Test code only; the test's thread.

#include <string>

#include <nlohmann/json.hpp>

namespace core::grafana::test {

// A test failure, with the JSON patch from the file to the document, when
// they differ.
void ExpectGolden(const nlohmann::json& document, const std::string& file);

}  // namespace core::grafana::test
