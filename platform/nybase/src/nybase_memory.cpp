// Device and host memory, copies and fills.
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <unordered_map>

#include "fork_bracket.h"
#include "nybase_internal.h"

namespace nybase_impl {
namespace {

// Each block that hostAlloc hands out is kept here with its size, so hostFree can turn away any
// address it did not hand out.
struct HostBlocks {
    std::mutex mutex;
    std::unordered_map<void*, uint64_t> live;  // address -> size
};
// Made on first use and never deleted, so host frees still find the map while the process is
// exiting.
HostBlocks& hostBlocks() {
    static auto* h = new HostBlocks;
    return *h;
}

// Model in/out blocks handed out here, so that a tensor owning one frees it
// through the matching call. Its lock is taken alone, briefly, and bracketed
// by forks (fork_bracket.h): a forked child's frees of model in/out memory
// never wait for a thread it does not have.
struct InOutBlocks {
    std::mutex mutex;
    // The device is the one that was current when nybaseMallocModelInOut ran; forgetDevice drops
    // entries by this value after a reset.
    std::unordered_map<uint64_t, uint32_t> live;  // address -> device
    std::atomic<void (*)()> listHook{nullptr};    // test control: called inside the lock
    std::atomic<void (*)()> forkHook{nullptr};    // nysim::setInOutListHooks
};
InOutBlocks& inOutBlocks() {
    // A function-local static is set up once, even when several threads race here, and install
    // runs before any caller can lock the mutex.
    static InOutBlocks* const b = [] {
        auto* made = new InOutBlocks;  // never destroyed
        nys_platform::ForkBracket<InOutBlocks>::install(made);
        return made;
    }();
    return *b;
}
// Made (and its bracket registered) when the library loads.
const bool kInOutBlocksMade = (inOutBlocks(), true);

// The list's lock, held.
std::unique_lock<std::mutex> lockInOut(InOutBlocks& b) {
    // listHook runs with the mutex already held, so a test can stall or observe a thread inside
    // the critical section; the unique_lock is returned by move and stays held until the caller's
    // scope ends.
    std::unique_lock<std::mutex> lock(b.mutex);
    if (void (*hook)() = b.listHook.load()) hook();
    return lock;
}

// Asks the runtime which device holds the live block containing the address. An address with no
// live block comes back as NOT_FOUND, which normalizeFree turns into FREE_MEMORY.
nybaseErr ownerDevice(nybaseDataHandle memory, uint32_t* dev) {
    int rc = nydevrt_address_device(devAddr(memory), dev);
    return rc == NYDEVRT_SUCCESS ? static_cast<nybaseErr>(nybaseER_SUCCESS) : normalizeFree(rc);
}

// The block is freed on the device that owns it, not on the context device, so a block allocated
// under another device's context is still freed in the right place.
nybaseErr freeShare(nybaseDataHandle memory) {
    uint32_t dev = 0;
    nybaseErr rc = ownerDevice(memory, &dev);
    if (rc != nybaseER_SUCCESS) return rc;
    return normalizeFree(nydevrt_free_ddr_share(dev, devAddr(memory)));
}

// The device lookup and the free run outside the list lock. The entry is erased only after the
// device free succeeds, so after a failed free deviceFree still routes the address back here.
nybaseErr freeInOut(nybaseDataHandle memory) {
    uint32_t dev = 0;
    nybaseErr rc = ownerDevice(memory, &dev);
    if (rc != nybaseER_SUCCESS) return rc;
    rc = normalizeFree(nydevrt_free_inout(dev, devAddr(memory)));
    if (rc == nybaseER_SUCCESS) {
        InOutBlocks& b = inOutBlocks();
        const auto lock = lockInOut(b);
        b.live.erase(devAddr(memory));
    }
    return rc;
}

// Zero size, a null side or an unknown type is refused before the device is touched. The host side
// is src for COPY_TO_DEVICE and dst for COPY_FROM_DEVICE, and both sides use the current context's
// device.
nybaseErr copy(nybaseDataHandle src, nybaseDataHandle dst, uint64_t size, int64_t type) {
    if (src == nullptr || dst == nullptr || size == 0) return nybaseER_INVALID_PARAM;
    uint32_t dev = contextDevice();
    int rc = NYDEVRT_SUCCESS;
    switch (type) {
        case nybaseCT_COPY_TO_DEVICE:
            rc = nydevrt_memcpy(dev, src, size, devAddr(dst), kHost2Ddr);
            break;
        case nybaseCT_COPY_FROM_DEVICE:
            rc = nydevrt_memcpy(dev, dst, size, devAddr(src), kDdr2Host);
            break;
        case nybaseCT_COPY_DEVICE_TO_DEVICE:
            // Both addresses are taken to lie on the same context device.
            rc = nydevrt_memcpy_devices(dev, devAddr(src), dev, devAddr(dst), size);
            break;
        default:
            return nybaseER_INVALID_PARAM;
    }
    return normalize(static_cast<uint32_t>(rc));
}

// Both indices are checked against the device count first, so an index out of range gives
// INVALID_DEVICE before any copy starts.
nybaseErr copyDevices(nybaseDataHandle mem1, uint32_t dev1, nybaseDataHandle mem2, uint32_t dev2, uint64_t size) {
    if (mem1 == nullptr || mem2 == nullptr || size == 0) return nybaseER_INVALID_PARAM;
    nybaseErr rc = checkDevice(dev1);
    if (rc == nybaseER_SUCCESS) rc = checkDevice(dev2);
    if (rc != nybaseER_SUCCESS) return rc;
    return normalize(static_cast<uint32_t>(nydevrt_memcpy_devices(dev1, devAddr(mem1), dev2, devAddr(mem2), size)));
}

nybaseErr fill(nybaseDataHandle memory, int32_t value, uint64_t count) {
    if (memory == nullptr || count == 0) return nybaseER_INVALID_PARAM;
    return normalize(static_cast<uint32_t>(nydevrt_memset(contextDevice(), devAddr(memory), value, count)));
}

}  // namespace

// The size > SIZE_MAX check can only trip where size_t is narrower than 64 bits; it stops the cast
// below from cutting the size down. calloc gives zeroed memory. If recording the block throws, the
// block is freed and the exception passed on, so no block is left both untracked and allocated.
nybaseErr hostAlloc(uint64_t size, nybaseDataHandle* memory) {
    if (size == 0 || memory == nullptr) return nybaseER_INVALID_PARAM;
    if (size > SIZE_MAX) return nybaseER_OUT_OF_MEMORY;
    void* p = std::calloc(1, static_cast<size_t>(size));
    if (p == nullptr) return nybaseER_OUT_OF_MEMORY;
    HostBlocks& h = hostBlocks();
    try {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.live.emplace(p, size);
    } catch (...) {
        std::free(p);
        throw;
    }
    *memory = p;
    return nybaseER_SUCCESS;
}

nybaseErr hostFree(nybaseDataHandle memory) {
    if (memory == nullptr) return nybaseER_INVALID_PARAM;
    HostBlocks& h = hostBlocks();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        // The entry is erased under the lock before std::free, so a second hostFree of the same
        // pointer gets FREE_MEMORY instead of freeing it twice.
        if (h.live.erase(memory) == 0) return nybaseER_FREE_MEMORY;
    }
    std::free(memory);
    return nybaseER_SUCCESS;
}

// Called after a successful device reset, which released every block of the device. Without this
// pass, a stale entry would send a reused address to freeInOut. erase returns the next iterator,
// which keeps the loop valid.
void forgetDevice(uint32_t dev) {
    InOutBlocks& b = inOutBlocks();
    const auto lock = lockInOut(b);
    for (auto it = b.live.begin(); it != b.live.end();) {
        it = it->second == dev ? b.live.erase(it) : std::next(it);
    }
}

// The lock is released before the free because freeInOut takes the same non-recursive mutex again.
// Addresses not on the in/out list go to the shared-DDR free.
nybaseErr deviceFree(nybaseDataHandle memory) {
    if (memory == nullptr) return nybaseER_INVALID_PARAM;
    bool inOut = false;
    {
        InOutBlocks& b = inOutBlocks();
        const auto lock = lockInOut(b);
        inOut = b.live.count(devAddr(memory)) != 0;
    }
    return inOut ? freeInOut(memory) : freeShare(memory);
}

}  // namespace nybase_impl

namespace nysim {

// Passing null for either argument clears that hook; the reset hook in the logging code clears
// both this way.
void setInOutListHooks(void (*inside)(), void (*fork)()) {
    nybase_impl::inOutBlocks().listHook.store(inside);
    nybase_impl::inOutBlocks().forkHook.store(fork);
}

}  // namespace nysim

using namespace nybase_impl;

extern "C" {

nybaseErr nybaseMalloc(uint64_t size, nybaseDataHandle* memory) {
    return guarded(
        "nybaseMalloc",
        [&]() -> nybaseErr {
            if (size == 0 || memory == nullptr) return nybaseER_INVALID_PARAM;
            uint64_t addr = 0;
            // Zone 0 is required by the device runtime, which picks the zone itself. Shared blocks
            // are not put on any list.
            nybaseErr rc = normalize(static_cast<uint32_t>(nydevrt_malloc_ddr_share(contextDevice(), 0, size, &addr)));
            if (rc != nybaseER_SUCCESS) return rc;
            *memory = hostPtr(addr);
            return nybaseER_SUCCESS;
        },
        size, memory);
}

nybaseErr nybaseFree(nybaseDataHandle memory) {
    return guarded(
        "nybaseFree",
        [&]() -> nybaseErr {
            if (memory == nullptr) return nybaseER_INVALID_PARAM;
            return freeShare(memory);
        },
        memory);
}

// The address is put on the list only once the device allocation succeeds. That entry is what
// makes deviceFree choose freeInOut for this block.
nybaseErr nybaseMallocModelInOut(uint64_t size, nybaseDataHandle* memory) {
    return guarded(
        "nybaseMallocModelInOut",
        [&]() -> nybaseErr {
            if (size == 0 || memory == nullptr) return nybaseER_INVALID_PARAM;
            uint32_t dev = contextDevice();
            uint64_t addr = 0;
            nybaseErr rc = normalize(static_cast<uint32_t>(nydevrt_malloc_inout(dev, 0, size, &addr)));
            if (rc != nybaseER_SUCCESS) return rc;
            {
                InOutBlocks& b = inOutBlocks();
                const auto lock = lockInOut(b);
                b.live[addr] = dev;
            }
            *memory = hostPtr(addr);
            return nybaseER_SUCCESS;
        },
        size, memory);
}

nybaseErr nybaseFreeModelInOut(nybaseDataHandle memory) {
    return guarded(
        "nybaseFreeModelInOut",
        [&]() -> nybaseErr {
            if (memory == nullptr) return nybaseER_INVALID_PARAM;
            // This frees through the in/out path directly, without first checking that the address
            // is on the list.
            return freeInOut(memory);
        },
        memory);
}

nybaseErr nybaseMallocHost(uint64_t size, nybaseDataHandle* memory) {
    return guarded(
        "nybaseMallocHost", [&]() -> nybaseErr { return hostAlloc(size, memory); }, size, memory);
}

nybaseErr nybaseFreeHost(nybaseDataHandle memory) {
    return guarded(
        "nybaseFreeHost", [&]() -> nybaseErr { return hostFree(memory); }, memory);
}

nybaseErr nybaseMemcpy(nybaseDataHandle src, nybaseDataHandle dst, uint64_t size, nybaseCopyMemType type) {
    return guarded(
        "nybaseMemcpy", [&]() -> nybaseErr { return copy(src, dst, size, raw(type)); }, src, dst, size, type);
}

nybaseErr nybaseMemcpyAsync(nybaseDataHandle src, nybaseDataHandle dst, uint64_t size, nybaseCopyMemType type,
                            void* handle) {
    // Done at once: the work is complete when the call returns.
    return guarded(
        "nybaseMemcpyAsync", [&]() -> nybaseErr { return copy(src, dst, size, raw(type)); }, src, dst, size, type,
        handle);
}

nybaseErr nybaseMemcpyDevices(nybaseDataHandle mem1, uint32_t dev1, nybaseDataHandle mem2, uint32_t dev2,
                              uint64_t size) {
    return guarded(
        "nybaseMemcpyDevices", [&]() -> nybaseErr { return copyDevices(mem1, dev1, mem2, dev2, size); }, mem1, dev1,
        mem2, dev2, size);
}

nybaseErr nybaseMemcpyDevicesAsync(nybaseDataHandle mem1, uint32_t dev1, nybaseDataHandle mem2, uint32_t dev2,
                                   uint64_t size, void* handle) {
    return guarded(
        "nybaseMemcpyDevicesAsync", [&]() -> nybaseErr { return copyDevices(mem1, dev1, mem2, dev2, size); }, mem1,
        dev1, mem2, dev2, size, handle);
}

nybaseErr nybaseMemset(nybaseDataHandle memory, int32_t value, uint64_t count) {
    return guarded(
        "nybaseMemset", [&]() -> nybaseErr { return fill(memory, value, count); }, memory, value, count);
}

nybaseErr nybaseMemsetAsync(nybaseDataHandle memory, int32_t value, uint64_t count, void* handle) {
    return guarded(
        "nybaseMemsetAsync", [&]() -> nybaseErr { return fill(memory, value, count); }, memory, value, count, handle);
}

}  // extern "C"
