#pragma once
// Hands finished asynchronous activations from whatever thread completes them
// to the server loop. Shared by the server and every ActivationDone it gave
// out, so a completion that comes after the server stopped finds it closed.
//
// Threads: push from any thread; take and close under the server's
// exclusive state lock.
// Lock order: its mutex is taken last and alone (nothing is called under it).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "opcua/status.h"
#include "session.h"

namespace opcua {

class ActivationQueue {
public:
    using Finished = std::pair<std::shared_ptr<PendingActivation>, StatusCode>;

    // `wakeFd` is an eventfd the loop polls; it must stay open until close().
    explicit ActivationQueue(int wakeFd) : wakeFd_(wakeFd) {}

    void push(std::shared_ptr<PendingActivation> activation, StatusCode result);
    std::vector<Finished> take();
    // After this, pushes are dropped and the wake fd is no longer written.
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
    int wakeFd_;
    std::vector<Finished> finished_;
};

}  // namespace opcua
