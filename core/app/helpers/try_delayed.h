#pragma once
// Retrying a task that may fail. Stateless; any thread.

#include <chrono>
#include <functional>
#include <stop_token>

#include "shared/result/result.h"

namespace core::helpers {

// Runs task until it succeeds, at most `times` runs (one when times is 0),
// waiting `delay` between two runs, not after the last. Blocks the caller
// (a task of a suspending pool is suspended meanwhile, see task_condition.h).
// The result is the status of the last run. Once `stop` is requested no
// further run starts and a wait between two runs ends at once; so do the
// tries when the task's pool admits no further wait (past its caps a pause
// would hold a thread and its client id's slot).
Status TryDelayed(unsigned times, std::chrono::milliseconds delay, const std::function<Status()>& task,
                  std::stop_token stop = {});

}  // namespace core::helpers
