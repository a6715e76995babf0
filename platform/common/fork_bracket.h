// fork_bracket.h - a mutex bracketed by forks, for the stand-ins' own
// sources (not installed): pthread_atfork takes it before a fork and lets it
// go after it on both sides, so a fork waits for the critical section in
// progress and no child starts with the mutex held by a thread it does not
// have.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace nys_platform {

template <typename T, typename = void>
struct HasForkHook : std::false_type {};
template <typename T>
struct HasForkHook<T, std::void_t<decltype(std::declval<T&>().forkHook.load())>> : std::true_type {};

// The bracket of `record->mutex` for a record of type T that lives as long
// as the process and has a `mutex` and, where a test needs it, a hook
// `forkHook` (an atomic function pointer, called on a forking thread that
// finds the mutex held, just before it waits for it). One record per T.
template <typename T>
class ForkBracket {
public:
    // Registers the bracket; call it once, before the record is shared.
    static void install(T* record) {
        owner().store(record, std::memory_order_release);
        if (pthread_atfork(&lock, &unlock, &unlock) != 0) std::abort();
    }

private:
    static std::atomic<T*>& owner() {
        static std::atomic<T*> record{nullptr};
        return record;
    }
    static void lock() {
        T* const record = owner().load(std::memory_order_acquire);
        if (record->mutex.try_lock()) return;
        if constexpr (HasForkHook<T>::value) {
            if (auto hook = record->forkHook.load()) hook();
        }
        record->mutex.lock();
    }
    static void unlock() { owner().load(std::memory_order_acquire)->mutex.unlock(); }
};

}  // namespace nys_platform
