// The address-space and state lock: a writer that retakes it at once cannot
// keep a waiting reader out, and readers that keep overlapping cannot keep a
// waiting writer out. Each case puts the waiter in place first, so the
// order it checks is decided by the lock alone.

#include "opcua/fair_shared_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace opcua {
namespace {

using testing::eventually;

// Who got the lock, in order.
class Order {
public:
    void add(std::string who) {
        std::lock_guard guard(mutex_);
        seen_.push_back(std::move(who));
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// A writer that retakes the lock at once, as a burst of writes does, goes
// after whoever waited for it: a reader (a Read) or another writer (a
// Browse holding the server's state lock).
TEST(FairSharedMutexTest, AWriterRetakingTheLockLetsTheOneWaitingInFirst) {
    for (bool waiterWrites : {false, true}) {
        SCOPED_TRACE(waiterWrites ? "waiting writer" : "waiting reader");
        FairSharedMutex lock;
        Order order;
        lock.lock();
        std::thread waiter([&] {
            if (waiterWrites) {
                std::unique_lock exclusive(lock);
                order.add("waiter");
            } else {
                std::shared_lock shared(lock);
                order.add("waiter");
            }
        });
        EXPECT_TRUE(eventually([&] { return (waiterWrites ? lock.waitingWriters() : lock.waitingReaders()) == 1; }));
        lock.unlock();
        lock.lock();
        order.add("writer again");
        lock.unlock();
        waiter.join();
        EXPECT_EQ(order.seen(), (std::vector<std::string>{"waiter", "writer again"}));
    }
}

TEST(FairSharedMutexTest, ReadersComingWhileAWriterWaitsGoAfterIt) {
    FairSharedMutex lock;
    Order order;
    lock.lock_shared();
    std::thread writer([&] {
        std::unique_lock exclusive(lock);
        order.add("writer");
    });
    EXPECT_TRUE(eventually([&] { return lock.waitingWriters() == 1; }));
    std::thread lateReader([&] {
        std::shared_lock shared(lock);
        order.add("late reader");
    });
    EXPECT_TRUE(eventually([&] { return lock.waitingReaders() == 1; })) << "no new reader in while a writer waits";
    lock.unlock_shared();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order.seen(), (std::vector<std::string>{"writer", "late reader"}));
}

TEST(FairSharedMutexTest, WritersGoInTheOrderTheyCame) {
    FairSharedMutex lock;
    Order order;
    lock.lock();
    std::vector<std::thread> writers;
    for (int i = 1; i <= 3; ++i) {
        writers.emplace_back([&, i] {
            std::unique_lock exclusive(lock);
            order.add("writer " + std::to_string(i));
        });
        EXPECT_TRUE(eventually([&] { return lock.waitingWriters() == static_cast<std::size_t>(i); }));
    }
    lock.unlock();
    for (auto& t : writers) t.join();
    EXPECT_EQ(order.seen(), (std::vector<std::string>{"writer 1", "writer 2", "writer 3"}));
}

TEST(FairSharedMutexTest, ReadersShareTheLockWhenNoWriterWaits) {
    FairSharedMutex lock;
    lock.lock_shared();
    std::thread second([&] {
        std::shared_lock shared(lock);  // would block for ever if readers excluded each other
    });
    second.join();
    lock.unlock_shared();
    std::unique_lock exclusive(lock);
    EXPECT_EQ(lock.waitingReaders(), 0u);
}

}  // namespace
}  // namespace opcua
