#pragma once
// SIGINT and SIGTERM end `core`. CatchTermination installs the handlers as the
// mode starts, so a signal that arrives while it is still connecting is kept
// rather than killing the process mid-way; WaitForTermination then returns at
// once. Signals after the first have no effect. Both are called once, by the
// main thread, in that order.

namespace core::startup {

void CatchTermination();
void WaitForTermination();
// True once a signal has arrived; any thread may ask.
bool TerminationRequested();

}  // namespace core::startup
