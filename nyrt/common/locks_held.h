// locks_held.h - a set of mutexes held for a scope, taken in address order
// (every holder of two of them takes them in the same order), each once.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace nyvex {
namespace nyrt {

class LocksHeld {
public:
    explicit LocksHeld(std::vector<std::mutex*> locks) : locks_(std::move(locks)) {
        std::sort(locks_.begin(), locks_.end());
        locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
        for (std::mutex* lock : locks_) lock->lock();
    }
    ~LocksHeld() {
        for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->unlock();
    }
    LocksHeld(const LocksHeld&) = delete;
    LocksHeld& operator=(const LocksHeld&) = delete;

private:
    std::vector<std::mutex*> locks_;
};

}  // namespace nyrt
}  // namespace nyvex
