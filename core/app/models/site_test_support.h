/*
 * Stores one row per call and returns the record with the id it got. A failed save marks the test
 * as failed but does not stop it. Parents come first: factory, location, then devices.
 */
#pragma once
// Site rows for the models' tests; each step asserts that the save worked.

#include <string>

#include <gtest/gtest.h>

#include "core/app/models/site.h"

namespace core::models::test {

inline Factory MakeFactory(const std::string& name) {
  Factory f{.name = name};
  EXPECT_TRUE(SaveFactory(f).ok());
  return f;
}

inline Location MakeLocation(const std::string& name, uint64_t factoryId) {
  Location l{.name = name, .factoryID = factoryId};
  EXPECT_TRUE(SaveLocation(l).ok());
  return l;
}

// The identifier doubles as the name, which tests comparing JSON rely on.
inline Gateway MakeGateway(const std::string& identifier, uint64_t locationId) {
  Gateway g{.identifier = identifier, .name = identifier, .locationID = locationId};
  EXPECT_TRUE(SaveGateway(g).ok());
  return g;
}

inline FieldbusCoupler MakeCoupler(const std::string& identifier, uint64_t locationId) {
  FieldbusCoupler c{.identifier = identifier, .name = identifier, .locationID = locationId};
  EXPECT_TRUE(SaveFieldbusCoupler(c).ok());
  return c;
}

}  // namespace core::models::test
