/*
 * Runs one table case at a time for decoding or validation and puts the case's body or name in the
 * failure output.
 */
#pragma once
// Table-test helpers for parameter types. Test code only.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

struct DecodeCase {
  const char* body;
  std::string error;  // the decoding error's text
};

template <typename P>
void ExpectDecodeError(const DecodeCase& c) {
  auto p = Decode<P>(Json::parse(c.body));
  // Stops here if decoding succeeded, since there is then no error text to compare.
  ASSERT_FALSE(p.ok()) << c.body;
  EXPECT_EQ(p.message(), c.error) << c.body;
}

using models::test::Codes;
using models::test::CodesOf;

template <typename P>
struct ValidationCase {
  const char* name;
  P params;
  Codes codes;
};

template <typename P>
void ExpectCodes(const ValidationCase<P>& c) {
  // Compares the full set of codes, so missing and extra errors both fail.
  EXPECT_EQ(CodesOf(Validate(c.params)), c.codes) << c.name;
}

}  // namespace core::parameters
