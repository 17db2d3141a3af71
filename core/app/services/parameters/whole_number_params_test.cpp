// Integer fields of every width the parameter types use: a number within
// the field's range is taken (an int32_t's fraction cut off), any other is
// the field's validation error naming the range, and none is cast out of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/services/parameters/settings_params.h"
#include "core/app/services/parameters/site_params.h"
#include "core/app/services/parameters/tool_params.h"

namespace core::parameters {
namespace {

struct Case {
  const char* number;          // JSON
  std::optional<int64_t> read;  // none: out of range
};

// Decodes {"<key>": number} as P for each case; `value` reads the field.
template <typename P>
void expectRange(const std::string& key, const std::function<int64_t(const P&)>& value, const std::string& min,
                 const std::string& max, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(key + " " + c.number);
    // A fresh value for each case, so a number read earlier cannot pass for this one's.
    P p{};
    // The number is spliced in as raw text so that the parser picks its storage, as it would for a
    // request: 7 arrives unsigned, -1 signed and 7.0 as a float, which take different branches of
    // the reader.
    auto problem = DecodeInto(Json::parse("{\"" + key + "\":" + c.number + "}"), p);
    if (c.read) {
      // A failed ASSERT leaves only this helper: its remaining cases are skipped, while the
      // calling test goes on.
      ASSERT_FALSE(problem) << problem->Text();
      EXPECT_EQ(value(p), *c.read);
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->Text(), "'" + key + "' must be a whole number from " + min + " to " + max);
    // Guards the dereference below, since a plain type mismatch carries no coded error.
    ASSERT_TRUE(problem->invalid);
    EXPECT_EQ(*problem->invalid, (i18n::CodedError{"validation_whole_number_range",
                                                   "must be a whole number from {{.min}} to {{.max}}",
                                                   {{"min", min}, {"max", max}}}));
  }
}

// Doubles just below 2^63 lie 1024 apart, so 9.2233720368547748e18 is 2^63 - 1024 and fits, while
// 9.2233720368547758e18 is 2^63 itself and must be refused before the cast. Fractions are not cut
// for this width, so -0.5 is an error and does not become 0.
TEST(WholeNumberFields, AnIdEndsWhereTheDatabasesBigintDoes) {
  expectRange<EditLocationParams>(
      "factoryID", [](const auto& p) { return static_cast<int64_t>(p.FactoryID); }, "0", "9223372036854775807",
      {{"0", 0},
       {"7", 7},
       {"7.0", 7},
       {"9223372036854775807", INT64_MAX},
       {"9.2233720368547748e18", 9223372036854774784},
       {"9223372036854775808", std::nullopt},   // 2^63
       {"18446744073709551615", std::nullopt},  // 2^64 - 1
       {"18446744073709551616", std::nullopt},  // 2^64, read as a float
       {"9.2233720368547758e18", std::nullopt},
       {"-1", std::nullopt},
       {"-0.5", std::nullopt},
       {"1.5", std::nullopt},
       {"1e300", std::nullopt},
       {"-1e300", std::nullopt}});
}

TEST(WholeNumberFields, SignedAndUnsigned32And64BitFieldsAtTheirEdges) {
  // The fraction goes before the range check: 2147483647.9 becomes 2147483647 and passes,
  // 2147483648.0 stays one too large. Cutting is toward zero, so -3.7 gives -3, not -4.
  expectRange<RemoteDownloadParams>("offset", [](const auto& p) { return p.Offset; }, "-2147483648", "2147483647",
                                    {{"2147483647", INT32_MAX},
                                     {"-2147483648", INT32_MIN},
                                     {"2147483647.9", INT32_MAX},
                                     {"-2147483648.9", INT32_MIN},
                                     {"-3.7", -3},
                                     {"2147483648", std::nullopt},
                                     {"-2147483649", std::nullopt},
                                     {"2147483648.0", std::nullopt},
                                     {"9223372036854775808", std::nullopt},
                                     {"1e300", std::nullopt}});
  // Port is an optional; value() is reached only after a successful decode has set it.
  // 9223372036854775808 is refused while still unsigned, and -1e19 as a float below -2^63.
  expectRange<ProxyBrokerParams>("port", [](const auto& p) { return p.Port.value(); }, "-9223372036854775808",
                                 "9223372036854775807",
                                 {{"9223372036854775807", INT64_MAX},
                                  {"-9223372036854775808", INT64_MIN},
                                  {"-1", -1},
                                  {"9223372036854775808", std::nullopt},
                                  {"9.2233720368547758e18", std::nullopt},
                                  {"-1e19", std::nullopt},
                                  {"0.5", std::nullopt}});
  // An unsigned 32-bit list: the element is named.
  struct ListCase {
    const char* list;
    std::optional<int64_t> read;
  };
  // These cases do not use expectRange because it expects the bare key as the path. 4294967296 is
  // 2^32, one past the end, and -1 must not wrap round to 4294967295.
  for (const ListCase& c : {ListCase{"[4294967295]", UINT32_MAX}, ListCase{"[4294967296]", std::nullopt},
                            ListCase{"[-1]", std::nullopt}}) {
    SCOPED_TRACE(c.list);
    RemoveSensorsParams p;
    auto problem = DecodeInto(Json::parse(std::string(R"({"serialNumbers":)") + c.list + "}"), p);
    if (c.read) {
      ASSERT_FALSE(problem) << problem->Text();
      EXPECT_EQ(p.SerialNumbers, std::vector<uint32_t>{static_cast<uint32_t>(*c.read)});
    } else {
      ASSERT_TRUE(problem);
      // The list reader puts the index in front of the empty path, then the object's key goes
      // before that: "0", then "serialNumbers.0".
      EXPECT_EQ(problem->path, "serialNumbers.0");
      EXPECT_EQ(problem->what, "must be a whole number from 0 to 4294967295");
    }
  }
}

}  // namespace
}  // namespace core::parameters
