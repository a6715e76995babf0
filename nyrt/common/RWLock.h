// RWLock.h - the runtime's reader/writer lock: the shared lock with a scope
// guard that holds its write side.
#pragma once

#include <RWLock.h>  // the shared lock (op library's common code)
#include "raii.h"

namespace nyvex {
namespace nyrt {

class RWLock : public ::RWLock {
public:
    explicit RWLock(bool writeFirst = false) : ::RWLock(writeFirst) {}

    // Takes the write lock now and releases it when the guard is destroyed.
    raii write_guard() noexcept {
        return make_raii(static_cast<::RWLock&>(*this), &::RWLock::writeUnlock, &::RWLock::writeLock, true);
    }
};

}  // namespace nyrt
}  // namespace nyvex
