#pragma once
// SIGINT and SIGTERM end `core`, and so does a lost hold on the
// installation (RequestTermination), by the same orderly stop. CatchTermination
// installs the handlers as the mode starts, so a signal that arrives while it
// is still connecting is kept rather than killing the process mid-way;
// WaitForTermination then returns at once. Requests after the first have no
// effect. Both are called once, by the main thread, in that order.

namespace core::startup {

void CatchTermination();
void WaitForTermination();
// Stops the process as a signal would, also before CatchTermination; any
// thread, not from a signal handler.
void RequestTermination();
// True once a signal or a request has arrived; any thread may ask.
bool TerminationRequested();

}  // namespace core::startup
