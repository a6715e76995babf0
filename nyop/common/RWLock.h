// RWLock.h - reader/writer lock on two atomic counters with busy waiting.
//
// The writing thread may take the write lock again (each writeLock balanced by
// a writeUnlock) and passes through its own read locks. With WRITE_FIRST a
// waiting writer keeps new readers out. Shared by the op library and the
// runtime library, which both build this source into themselves.
#pragma once

#include <atomic>
#include <thread>

#ifndef NYCOMMON_EXPORT
#define NYCOMMON_EXPORT __attribute__((visibility("default")))
#endif

class NYCOMMON_EXPORT RWLock {
public:
    explicit RWLock(bool writeFirst);
    virtual ~RWLock();

    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    // Each returns the lock count after the operation.
    int readLock();
    int readUnlock();
    int writeLock();
    int writeUnlock();

private:
    const bool WRITE_FIRST;
    std::atomic<std::thread::id> m_write_thread_id;
    std::atomic<int> m_lock_count;  // 0 free, n > 0 readers, -n write levels
    std::atomic<unsigned int> m_write_wait_count;

    static const std::thread::id NULL_THEAD;
    static const int WRITE_LOCK_STATUS = -1;
};
