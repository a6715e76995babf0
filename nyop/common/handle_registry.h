// handle_registry.h - the handles a library issued, per kind, so that each
// exported function can tell its own handle of the right kind from anything
// else (another kind of handle, a destroyed one, a stray pointer) before it
// reads it. Both libraries keep one registry each, with their own kinds.
//
// Handles live in 64 stripes by address, each a set per kind under its own
// lock. A thread remembers the handles it found lately (a few per kind):
// while no handle has been withdrawn since, such a handle is answered from
// that memory with one atomic load, so a call on the per-input path pays no
// lock. Withdrawing any handle makes every thread look again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace nyvex {

// `Kind` is an enum of the library's handle kinds (0 .. KindCount - 1); each
// library has its own, which also keeps the threads' memories apart.
template <typename Kind, size_t KindCount>
class HandleRegistry {
public:
    static HandleRegistry& instance() {
        // Never destroyed: handles may be used while statics go away.
        static HandleRegistry* made = new HandleRegistry();
        return *made;
    }

    void issue(const void* handle, Kind kind) {
        if (handle == nullptr) return;
        Stripe& stripe = stripeOf(handle);
        std::lock_guard<std::mutex> lock(stripe.mutex);
        stripe.handles[index(kind)].insert(handle);
    }

    // Before the handle's memory goes.
    void withdraw(const void* handle, Kind kind) {
        if (handle == nullptr) return;
        {
            Stripe& stripe = stripeOf(handle);
            std::lock_guard<std::mutex> lock(stripe.mutex);
            stripe.handles[index(kind)].erase(handle);
        }
        withdrawals_.fetch_add(1, std::memory_order_acq_rel);
    }

    bool holds(const void* handle, Kind kind) {
        if (handle == nullptr) return false;
        thread_local std::array<std::array<Remembered, kWays>, KindCount> memory{};
        Remembered& slot = memory[index(kind)][(reinterpret_cast<uintptr_t>(handle) >> 4) % kWays];
        // Read before the look-up: a withdrawal during it makes the memory stale.
        const uint64_t withdrawals = withdrawals_.load(std::memory_order_acquire);
        if (slot.handle == handle && slot.withdrawals == withdrawals) return true;
        bool found = false;
        {
            Stripe& stripe = stripeOf(handle);
            std::lock_guard<std::mutex> lock(stripe.mutex);
            found = stripe.handles[index(kind)].count(handle) != 0;
        }
        if (found) slot = Remembered{handle, withdrawals};
        return found;
    }

private:
    static constexpr size_t kStripes = 64;
    static constexpr size_t kWays = 8;
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::array<std::unordered_set<const void*>, KindCount> handles;
    };
    struct Remembered {
        const void* handle;
        uint64_t withdrawals;
    };

    HandleRegistry() = default;
    static size_t index(Kind kind) { return static_cast<size_t>(kind) % KindCount; }
    Stripe& stripeOf(const void* handle) {
        const uintptr_t bits = reinterpret_cast<uintptr_t>(handle);
        return stripes_[(bits >> 4 ^ bits >> 12) % kStripes];
    }

    std::array<Stripe, kStripes> stripes_;
    // Starts at 1: an empty memory (0) never matches.
    std::atomic<uint64_t> withdrawals_{1};
};

}  // namespace nyvex
