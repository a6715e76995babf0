// RWLock.cpp - reader/writer lock on two atomic counters with busy waiting.

#include "RWLock.h"

#include <cassert>

const std::thread::id RWLock::NULL_THEAD;

RWLock::RWLock(bool writeFirst)
    : WRITE_FIRST(writeFirst), m_write_thread_id(NULL_THEAD), m_lock_count(0), m_write_wait_count(0) {}

RWLock::~RWLock() {}

int RWLock::readLock() {
    // The writer already has exclusive access.
    if (std::this_thread::get_id() == m_write_thread_id.load()) return m_lock_count.load();

    int count = 0;
    for (;;) {
        count = m_lock_count.load();
        if (WRITE_FIRST && m_write_wait_count.load() != 0) continue;
        if (count < 0) continue;
        if (m_lock_count.compare_exchange_weak(count, count + 1)) break;
    }
    return count + 1;
}

int RWLock::readUnlock() {
    if (std::this_thread::get_id() == m_write_thread_id.load()) return m_lock_count.load();
    return --m_lock_count;
}

int RWLock::writeLock() {
    if (std::this_thread::get_id() == m_write_thread_id.load()) return --m_lock_count;

    ++m_write_wait_count;
    for (;;) {
        int expected = 0;
        if (m_lock_count.compare_exchange_weak(expected, WRITE_LOCK_STATUS)) break;
    }
    --m_write_wait_count;
    m_write_thread_id.store(std::this_thread::get_id());
    return m_lock_count.load();
}

int RWLock::writeUnlock() {
    namespace this_thread = std::this_thread;
    assert(this_thread::get_id() == this->m_write_thread_id&&WRITE_LOCK_STATUS>=m_lock_count);
    if (m_lock_count.load() == WRITE_LOCK_STATUS) {
        // Both stores are sequentially consistent: the owner is cleared
        // before any other thread can take the lock.
        m_write_thread_id.store(NULL_THEAD);
        m_lock_count.store(0);
        return 0;
    }
    return ++m_lock_count;
}
