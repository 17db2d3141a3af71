#pragma once
// A reader-writer lock with bounded waits on both sides: a writer that
// releases lets every reader waiting for it in before the next writer, and
// while a writer waits no new reader gets in. A reader thus waits for at
// most the writer holding the lock (or the one waiting when it came, and
// the readers already inside); writers go in the order they came. A thread
// that retakes the exclusive lock in a tight loop cannot keep readers out.
//
// Usable with std::unique_lock and std::shared_lock. Not recursive; a
// holder of either side must not take the other. Any thread may use it.
// Its own mutex is held only inside these calls, so it comes after any lock
// of the caller.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace opcua {

class FairSharedMutex {
public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    // Threads blocked in lock_shared() / lock() now; for tests that need a
    // waiter in place before they go on.
    std::size_t waitingReaders() const;
    std::size_t waitingWriters() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable readersTurn_;
    std::condition_variable writersTurn_;
    std::size_t readers_ = 0;         // inside, shared
    bool writing_ = false;
    std::size_t waitingReaders_ = 0;  // for the next read phase
    std::uint64_t readPhase_ = 0;     // advanced by each writer that lets waiting readers in
    // Writers take tickets and go in their order; the lock is free of
    // writers when every ticket was served.
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace opcua
