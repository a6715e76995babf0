// handle_registry.h - the handles a library issued, per kind, so that each
// exported function can tell its own handle of the right kind from anything
// else (another kind of handle, a destroyed one, a stray pointer) before it
// reads it. Both libraries keep one registry each, with their own kinds.
//
// Handles live in 64 stripes by address, each a set per kind under its own
// lock. In front of them, a table of 4096 slots (by address) holds most
// issued handles with their kind: a handle found there costs one atomic
// load and no lock, so a call on the per-input path pays next to nothing.
// A slot only ever names a handle that is issued: it is filled and emptied
// under the lock of that handle's stripe, together with the set.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace nyvex {

// `Kind` is an enum of the library's handle kinds (0 .. KindCount - 1); each
// library has its own.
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
        uintptr_t empty = 0;
        slotOf(handle).compare_exchange_strong(empty, keyOf(handle, kind), std::memory_order_acq_rel);
    }

    // Before the handle's memory goes. True for the one call that removed
    // the handle: of two threads destroying one handle at once, that one
    // frees it, and the other must not touch it.
    bool withdraw(const void* handle, Kind kind) {
        if (handle == nullptr) return false;
        Stripe& stripe = stripeOf(handle);
        std::lock_guard<std::mutex> lock(stripe.mutex);
        uintptr_t key = keyOf(handle, kind);
        slotOf(handle).compare_exchange_strong(key, 0, std::memory_order_acq_rel);
        return stripe.handles[index(kind)].erase(handle) != 0;
    }

    bool holds(const void* handle, Kind kind) {
        if (handle == nullptr) return false;
        const uintptr_t key = keyOf(handle, kind);
        std::atomic<uintptr_t>& slot = slotOf(handle);
        if (slot.load(std::memory_order_acquire) == key) return true;
        Stripe& stripe = stripeOf(handle);
        std::lock_guard<std::mutex> lock(stripe.mutex);
        if (stripe.handles[index(kind)].count(handle) == 0) return false;
        // Found behind a slot another handle had: the slot may be free now.
        uintptr_t empty = 0;
        slot.compare_exchange_strong(empty, key, std::memory_order_acq_rel);
        return true;
    }

private:
    static constexpr size_t kStripes = 64;
    static constexpr size_t kSlots = 4096;
    // A slot holds the address shifted by three bits with the kind below it,
    // plus 1 (0 is a free slot); user-space addresses fit in 61 bits, so the
    // key is exact.
    static_assert(KindCount <= 8, "a kind fits in three bits");
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::array<std::unordered_set<const void*>, KindCount> handles;
    };

    HandleRegistry() {
        for (std::atomic<uintptr_t>& slot : slots_) slot.store(0, std::memory_order_relaxed);
    }
    static size_t index(Kind kind) { return static_cast<size_t>(kind) % KindCount; }
    static uintptr_t bitsOf(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
    static uintptr_t keyOf(const void* handle, Kind kind) {
        return (bitsOf(handle) << 3 | index(kind)) + 1;
    }
    Stripe& stripeOf(const void* handle) { return stripes_[(bitsOf(handle) >> 4 ^ bitsOf(handle) >> 12) % kStripes]; }
    std::atomic<uintptr_t>& slotOf(const void* handle) {
        return slots_[(bitsOf(handle) >> 4 ^ bitsOf(handle) >> 16) % kSlots];
    }

    std::array<Stripe, kStripes> stripes_;
    std::array<std::atomic<uintptr_t>, kSlots> slots_;
};

}  // namespace nyvex
