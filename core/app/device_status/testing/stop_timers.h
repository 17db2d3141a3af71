#pragma once
// For test programs whose tests run press-mode status loops or device
// switches: the timers' threads are joined after the last test, so that no
// pass still runs while the program's statics are destroyed at its exit.
// Including this header registers it.

#include <gtest/gtest.h>

#include "core/app/device_status/timers.h"

namespace core::device_status::test {

class StopTimersAfterTheTests final : public ::testing::Environment {
 public:
  void TearDown() override { StopTimers(); }
};

inline ::testing::Environment* const kStopTimersAfterTheTests =
    ::testing::AddGlobalTestEnvironment(new StopTimersAfterTheTests);  // gtest owns it

}  // namespace core::device_status::test
