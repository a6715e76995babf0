// singleton.h - the one lazily made instance of a class.
//
// The instance is made on the heap at the first getInstance() and never
// deleted: a device thread may still deliver while the process exits. Threads
// that make the first call together get the same instance.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace nyvex {
namespace nyrt {

template <typename T>
class Singleton {
public:
    static T* getInstance() {
        T* existing = instance_.load(std::memory_order_acquire);
        if (existing != nullptr) return existing;
        std::lock_guard<std::mutex> lock(lock_);
        if (instance_.load(std::memory_order_relaxed) == nullptr) instance<>();
        return instance_.load(std::memory_order_relaxed);
    }

    Singleton() = delete;

private:
    // Called under lock_ only.
    template <typename... Args>
    static T* instance(Args&&... args) {
        T* existing = instance_.load(std::memory_order_relaxed);
        if (existing != nullptr) return existing;
        T* made = new T(std::forward<Args>(args)...);
        instance_.store(made, std::memory_order_release);
        return made;
    }

    static std::atomic<T*> instance_;
    static std::mutex lock_;
};

// Both are constant-initialised: usable before any static initialiser runs.
template <typename T>
std::atomic<T*> Singleton<T>::instance_{nullptr};
template <typename T>
std::mutex Singleton<T>::lock_;

}  // namespace nyrt
}  // namespace nyvex
