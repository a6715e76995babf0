// nybase_internal.h - shared machinery of the base runtime's sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nysim/nysim.h"

// Handle records. The handles handed out are pointers to these.
struct nybaseContextRec {
    uint32_t devIdx = 0;
};

struct nybaseDataBufferRec {
    nybaseDeviceInfo info{};
    nybaseDataHandle addr = nullptr;
    uint64_t size = 0;
};

struct nybaseTensorRec {
    nybaseDeviceInfo info{};
    nybaseShape shape{};
    nybaseDType type = nybaseDT_UINT8;
    nybaseDataHandle data = nullptr;
    bool ownsData = false;  // freed with the tensor
};

struct nybaseDatasetRec {
    nybaseDatasetMode mode = nybaseDM_BUFFER;
    std::vector<nybaseDataBuffer> buffers;
    std::vector<nybaseTensor> tensors;
    void* userCtx = nullptr;
};

namespace nybase_impl {

// ---- call wrapper: fault injection, journal, no exception leaves ----

// The number a C caller put in an enumeration argument. Read as bytes: a
// value outside the enumerators is the caller's fault and must be refused,
// not loaded as the enumeration type.
template <class E>
int64_t raw(const E& e) {
    static_assert(std::is_enum_v<E>, "enumeration expected");
    std::underlying_type_t<E> v{};
    std::memcpy(&v, &e, sizeof v);
    return static_cast<int64_t>(v);
}

template <class T>
uint64_t toArg(const T& v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uint64_t>(raw(v));
    } else if constexpr (std::is_same_v<T, float>) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}

// Runs one entry point: an armed fault answers first, then the body runs;
// the call is journalled with its integer arguments and its result (nothing
// is built for the journal while it is off).
template <class F, class... A>
nybaseErr guarded(const char* name, F&& body, const A&... a) {
    nybaseErr result = nybaseER_DEVICE_RUNTIME;
    const bool journalling = nysim::journalEnabled();
    std::vector<uint64_t> args;
    try {
        if (journalling) args = {toArg(a)...};
        int64_t code = 0;
        if (nysim::takeFault(name, &code)) {
            result = static_cast<nybaseErr>(code);
        } else {
            result = body();
        }
    } catch (const std::bad_alloc&) {
        result = nybaseER_OUT_OF_MEMORY;
    } catch (...) {
        result = nybaseER_DEVICE_RUNTIME;
    }
    if (!journalling) return result;
    try {
        nysim::record(name, std::move(args), static_cast<int64_t>(result));
    } catch (...) {
    }
    return result;
}

// ---- devices ----

// The calling thread's current device and context.
struct ThreadState {
    uint32_t device = 0;
    nybaseContextRec* context = nullptr;
};
ThreadState& threadState();

// nybaseER_SUCCESS when devIdx names a simulated device.
nybaseErr checkDevice(uint32_t devIdx);
// The device of the thread's current context, or its current device.
uint32_t contextDevice();

// Maps a device-runtime call result or a device error code to a status.
nybaseErr normalize(uint32_t deviceError);
// Same, for the result of a free: every address fault is a bad free.
nybaseErr normalizeFree(int deviceResult);

inline uint64_t devAddr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
inline nybaseDataHandle hostPtr(uint64_t a) { return reinterpret_cast<nybaseDataHandle>(static_cast<uintptr_t>(a)); }

// ---- memory shared with tensors ----

nybaseErr hostAlloc(uint64_t size, nybaseDataHandle* memory);
nybaseErr hostFree(nybaseDataHandle memory);
// Frees device memory from nybaseMalloc (shared DDR) or nybaseMallocModelInOut.
nybaseErr deviceFree(nybaseDataHandle memory);
// Drops what is known of a device's memory (the device was reset).
void forgetDevice(uint32_t dev);

// ---- handle registries ----
//
// Every live handle is listed in one of kStripes stripes, chosen by its
// address; each stripe has its own lock, held to look a record up and read
// or change it, and to add or remove one (briefly: no call out of the base
// runtime under it). Threads working on different handles seldom meet on
// one lock. No thread holds two
// stripes' locks at once: a call that touches two records (a dataset and an
// element) checks or changes them one after the other.

template <class T>
struct Registry {
    std::unordered_set<T*> live;
    bool has(const T* p) const { return p != nullptr && live.count(const_cast<T*>(p)) != 0; }
};

struct alignas(64) Stripe {
    std::mutex mutex;
    Registry<nybaseContextRec> contexts;
    Registry<nybaseDataBufferRec> buffers;
    Registry<nybaseTensorRec> tensors;
    Registry<nybaseDatasetRec> datasets;
};

// The stripe that lists `handle` (any pointer, null too).
Stripe& stripeOf(const void* handle);

template <class T>
Registry<T>& registryIn(Stripe& s) {
    if constexpr (std::is_same_v<T, nybaseContextRec>) {
        return s.contexts;
    } else if constexpr (std::is_same_v<T, nybaseDataBufferRec>) {
        return s.buffers;
    } else if constexpr (std::is_same_v<T, nybaseTensorRec>) {
        return s.tensors;
    } else {
        static_assert(std::is_same_v<T, nybaseDatasetRec>, "a handle record expected");
        return s.datasets;
    }
}

// Whether `rec` is a live handle of its kind (null: no).
template <class T>
bool isLive(const T* rec) {
    if (rec == nullptr) return false;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    return registryIn<T>(s).has(rec);
}

// Lists a new record.
template <class T>
void addLive(T* rec) {
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    registryIn<T>(s).live.insert(rec);
}

// Takes a record off its list; false when it was not live. Once taken, no
// other thread can reach the record: the caller owns it.
template <class T>
bool removeLive(T* rec) {
    if (rec == nullptr) return false;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    return registryIn<T>(s).live.erase(rec) != 0;
}

// Runs `f` on a live record under its stripe's lock (a reader takes a const
// record, a writer a mutable one).
template <class Rec, class F>
nybaseErr withRecord(Rec* rec, F&& f) {
    if (rec == nullptr) return nybaseER_INVALID_HANDLE;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!registryIn<Rec>(s).has(rec)) return nybaseER_INVALID_HANDLE;
    if constexpr (std::is_invocable_v<F, const Rec&>) {
        return f(static_cast<const Rec&>(*rec));
    } else {
        return f(*rec);
    }
}

// Bytes of one element; 0 for a type without a size.
uint32_t typeSize(int64_t type);

}  // namespace nybase_impl
