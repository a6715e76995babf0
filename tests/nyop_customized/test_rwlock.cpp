// Reader/writer lock: counts, re-entry, the writer's own reads, writer
// preference.

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RWLock.h"
#include "nys_wait_support.h"

namespace {

TEST(RWLock, ReadCounts) {
    RWLock lock(false);
    EXPECT_EQ(lock.readLock(), 1);
    EXPECT_EQ(lock.readLock(), 2);
    EXPECT_EQ(lock.readUnlock(), 1);
    EXPECT_EQ(lock.readUnlock(), 0);
}

TEST(RWLock, WriteReentryAndOwnReads) {
    RWLock lock(false);
    EXPECT_EQ(lock.writeLock(), -1);
    EXPECT_EQ(lock.writeLock(), -2);
    // The writer passes through its own read locks.
    EXPECT_EQ(lock.readLock(), -2);
    EXPECT_EQ(lock.readUnlock(), -2);
    EXPECT_EQ(lock.writeUnlock(), -1);
    EXPECT_EQ(lock.writeUnlock(), 0);

    int got = 0;
    std::thread other([&] {
        got = lock.writeLock();
        lock.writeUnlock();
    });
    other.join();
    EXPECT_EQ(got, -1);
}

TEST(RWLock, WriterExcludesReaders) {
    RWLock lock(false);
    lock.writeLock();
    std::atomic<bool> read{false};
    std::thread reader([&] {
        lock.readLock();
        read = true;
        lock.readUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(read.load());
    lock.writeUnlock();
    reader.join();
    EXPECT_TRUE(read.load());
}

TEST(RWLock, WriteFirstKeepsNewReadersOut) {
    RWLock lock(true);
    ASSERT_EQ(lock.readLock(), 1);  // the first reader holds the lock
    std::atomic<bool> writerIn{false}, writerDone{false}, readerIn{false};
    std::atomic<bool> readerSawWriterDone{false}, writerStarted{false};
    std::thread writer([&] {
        writerStarted = true;
        lock.writeLock();
        writerIn = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writerDone = true;
        lock.writeUnlock();
    });
    // The writer waits behind the reader once it has spun for a while: from
    // its start it takes a few instructions into writeLock, which counts it
    // as waiting and then spins until the reader leaves. The lock shows no
    // count of waiting writers, but the writer's CPU time does: 5 ms of it
    // after its start are spent spinning, however late the machine lets it
    // run.
    EXPECT_TRUE(nys_test::eventually([&writerStarted] { return writerStarted.load(); }));
    clockid_t writerClock{};
    ASSERT_EQ(pthread_getcpuclockid(writer.native_handle(), &writerClock), 0);
    const auto cpuTime = [writerClock] {
        timespec t{};
        clock_gettime(writerClock, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto started = cpuTime();
    EXPECT_TRUE(nys_test::eventually([&] { return cpuTime() - started >= std::chrono::milliseconds(5); }));
    std::thread reader([&] {
        lock.readLock();
        readerIn = true;
        readerSawWriterDone = writerDone.load();
        lock.readUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writerIn.load());
    EXPECT_FALSE(readerIn.load());  // waits for the waiting writer
    lock.readUnlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(readerSawWriterDone.load());
}

TEST(RWLock, ManyThreadsKeepCountsConsistent) {
    RWLock lock(false);
    long shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.writeLock();
                lock.writeLock();
                ++shared;
                lock.writeUnlock();
                lock.writeUnlock();
                lock.readLock();
                volatile long seen = shared;
                (void)seen;
                lock.readUnlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 8000);
    EXPECT_EQ(lock.readLock(), 1);
    lock.readUnlock();
}

#ifndef NDEBUG
TEST(RWLockDeathTest, UnlockWithoutWriteLockAsserts) {
    RWLock lock(false);
    EXPECT_DEATH(lock.writeUnlock(), "m_write_thread_id");
}
#endif

}  // namespace
