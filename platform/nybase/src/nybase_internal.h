// nybase_internal.h - shared machinery of the base runtime's sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <array>
#include <unordered_map>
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
// one lock. No thread holds two stripes' locks at once: a call that touches
// two records (a dataset and an element) checks or changes them one after
// the other.

// The kinds of handle records.
enum class Kind : uint8_t { none, context, buffer, tensor, dataset };

template <class T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, nybaseContextRec>) {
        return Kind::context;
    } else if constexpr (std::is_same_v<T, nybaseDataBufferRec>) {
        return Kind::buffer;
    } else if constexpr (std::is_same_v<T, nybaseTensorRec>) {
        return Kind::tensor;
    } else {
        static_assert(std::is_same_v<T, nybaseDatasetRec>, "a handle record expected");
        return Kind::dataset;
    }
}

// One stripe: its lock and its live handles with their kinds. The first
// kInline handles are kept in the stripe itself, next to the lock, so that
// a lookup reads no memory but the stripe's and the record's; the rest go to
// a hash map. A handle is listed once, in one of the two.
struct alignas(64) Stripe {
    static constexpr size_t kInline = 8;
    std::mutex mutex;
    std::array<Kind, kInline> kinds{};
    std::array<const void*, kInline> handles{};
    std::unordered_map<const void*, Kind> more;

    bool has(const void* p, Kind kind) const {
        if (p == nullptr) return false;
        for (size_t i = 0; i < kInline; ++i) {
            if (handles[i] == p) return kinds[i] == kind;
        }
        if (more.empty()) return false;
        auto it = more.find(p);
        return it != more.end() && it->second == kind;
    }
    void add(const void* p, Kind kind) {
        for (size_t i = 0; i < kInline; ++i) {
            if (handles[i] == nullptr) {
                handles[i] = p;
                kinds[i] = kind;
                return;
            }
        }
        more.emplace(p, kind);
    }
    bool remove(const void* p, Kind kind) {
        if (p == nullptr) return false;
        for (size_t i = 0; i < kInline; ++i) {
            if (handles[i] != p) continue;
            if (kinds[i] != kind) return false;
            handles[i] = nullptr;
            kinds[i] = Kind::none;
            return true;
        }
        auto it = more.find(p);
        if (it == more.end() || it->second != kind) return false;
        more.erase(it);
        return true;
    }
};

// The stripe that lists `handle` (any pointer, null too).
Stripe& stripeOf(const void* handle);

// Whether `rec` is a live handle of its kind (null: no).
template <class T>
bool isLive(const T* rec) {
    if (rec == nullptr) return false;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.has(rec, kindOf<T>());
}

// Lists a new record.
template <class T>
void addLive(T* rec) {
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.add(rec, kindOf<T>());
}

// Takes a record off its list; false when it was not live. Once taken, no
// other thread can reach the record: the caller owns it.
template <class T>
bool removeLive(T* rec) {
    if (rec == nullptr) return false;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.remove(rec, kindOf<T>());
}

// Runs `f` on a live record under its stripe's lock (a reader takes a const
// record, a writer a mutable one).
template <class Rec, class F>
nybaseErr withRecord(Rec* rec, F&& f) {
    if (rec == nullptr) return nybaseER_INVALID_HANDLE;
    Stripe& s = stripeOf(rec);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.has(rec, kindOf<Rec>())) return nybaseER_INVALID_HANDLE;
    if constexpr (std::is_invocable_v<F, const Rec&>) {
        return f(static_cast<const Rec&>(*rec));
    } else {
        return f(*rec);
    }
}

// Bytes of one element; 0 for a type without a size.
uint32_t typeSize(int64_t type);

}  // namespace nybase_impl
