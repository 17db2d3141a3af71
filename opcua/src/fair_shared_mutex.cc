#include "opcua/fair_shared_mutex.h"

namespace opcua {

void FairSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    writersTurn_.wait(guard, [&] { return serving_ == ticket && !writing_ && readers_ == 0; });
    writing_ = true;
}

void FairSharedMutex::unlock() {
    std::lock_guard guard(mutex_);
    writing_ = false;
    ++serving_;
    if (waitingReaders_ > 0) {
        // They are in before the next writer looks: it waits for them to leave.
        readers_ += waitingReaders_;
        waitingReaders_ = 0;
        ++readPhase_;
        readersTurn_.notify_all();
    } else if (serving_ != nextTicket_) {
        writersTurn_.notify_all();
    }
}

void FairSharedMutex::lock_shared() {
    std::unique_lock guard(mutex_);
    if (serving_ == nextTicket_) {
        ++readers_;
        return;
    }
    // A writer holds the lock or waits for it: in with the next read phase,
    // counted in by the writer that starts it.
    ++waitingReaders_;
    const std::uint64_t phase = readPhase_;
    readersTurn_.wait(guard, [&] { return readPhase_ != phase; });
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard guard(mutex_);
    if (--readers_ == 0 && serving_ != nextTicket_) writersTurn_.notify_all();
}

std::size_t FairSharedMutex::waitingReaders() const {
    std::lock_guard guard(mutex_);
    return waitingReaders_;
}

std::size_t FairSharedMutex::waitingWriters() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(nextTicket_ - serving_ - (writing_ ? 1 : 0));
}

}  // namespace opcua
