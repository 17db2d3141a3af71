#pragma once
// Waiting for SIGINT or SIGTERM. Before the wait begins both keep their
// default action; from then on they are caught, and any after the first has
// no effect. Called once, by the main thread.

namespace core::startup {

void WaitForTermination();

}  // namespace core::startup
