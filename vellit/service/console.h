#pragma once
// The diagnostic console on standard input and the wait for a termination
// signal once it has ended. Main thread only.

#include <chrono>
#include <string>

#include "vellit/service/engine.h"

namespace vellit {

// Reads lines of two words until a line of another shape or the end of
// input; "q <x>" ends the process with status 0, "s <x>" prints the status
// report. Returns why the console ended (for instance "EOF").
std::string RunConsole(const engine_t& engine, std::chrono::steady_clock::time_point start);

// A duration such as 1h2m3.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Catches SIGINT and SIGTERM from now on and waits for the first; returns
// its name.
std::string WaitForTerminationSignal();

}  // namespace vellit
