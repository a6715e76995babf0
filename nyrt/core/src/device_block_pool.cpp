// device_block_pool.cpp - the free lists of a stream's device blocks and the
// device calls of each memory kind.
#include "device_block_pool.h"

#include <new>
#include <utility>

#include "nydevrt.h"
#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

namespace {

const char* freeCallName(DeviceMemory memory) {
    switch (memory) {
        case DeviceMemory::stream:
            return "nydevrt_free_stream";
        case DeviceMemory::ddrShare:
            return "nydevrt_free_ddr_share";
        case DeviceMemory::inout:
            return "nydevrt_free_inout";
    }
    return "";
}

}  // namespace

int mallocDeviceMemory(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address) {
    switch (memory) {
        case DeviceMemory::stream:
            return nydevrt_malloc_stream(device, 0, size, address);
        case DeviceMemory::ddrShare:
            return nydevrt_malloc_ddr_share(device, 0, size, address);
        case DeviceMemory::inout:
            return nydevrt_malloc_inout(device, 0, size, address);
    }
    return NYDEVRT_ERR_INVALID_ARG;
}

int freeDeviceMemory(DeviceMemory memory, uint32_t device, uint64_t address) {
    switch (memory) {
        case DeviceMemory::stream:
            return nydevrt_free_stream(device, address);
        case DeviceMemory::ddrShare:
            return nydevrt_free_ddr_share(device, address);
        case DeviceMemory::inout:
            return nydevrt_free_inout(device, address);
    }
    return NYDEVRT_ERR_INVALID_ARG;
}

DeviceBlockPool::~DeviceBlockPool() { close(); }

bool DeviceBlockPool::take(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address, uint64_t* epoch) {
    // Read before the lock: the pool's lock is never held across a call to
    // the card.
    const uint64_t now = deviceEpoch(device);
    if (now == kNoEpoch) return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return false;
    const auto it = free_.find(Key{memory, device, size});
    if (it == free_.end()) return false;
    std::vector<Kept>& list = it->second;
    while (!list.empty()) {
        const Kept kept = list.back();
        list.pop_back();
        // Released by a reset since it was kept, or had while one ran (it
        // may have been released): not handed out. (A block of a later epoch
        // than `now` came back after a reset that followed the read: it is
        // live.)
        if (kept.epoch == kNoEpoch || kept.epoch < now) continue;
        *address = kept.address;
        *epoch = kept.epoch;
        return true;
    }
    return false;
}

bool DeviceBlockPool::give(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t address, uint64_t epoch) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return false;
    // A list keeps its capacity: a steady load allocates no host memory here.
    // A list that cannot grow keeps nothing more: the block goes to the card
    // (a batch's blocks are given back from destructors, on the card's
    // thread too).
    try {
        free_[Key{memory, device, size}].push_back(Kept{address, epoch});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void DeviceBlockPool::close() {
    std::map<Key, std::vector<Kept>> kept;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (closed_) return;
        closed_ = true;
        kept.swap(free_);
    }
    for (const auto& list : kept) {
        const DeviceMemory memory = std::get<0>(list.first);
        const uint32_t device = std::get<1>(list.first);
        for (const Kept& block : list.second) {
            const uint64_t address = block.address;
            if (!heldSince(device, block.epoch)) continue;  // released by a reset
            void* shown = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
            NYRT_LOG_DEBUG("Call %s to free kept block [%p] of device [%u].\n", freeCallName(memory), shown, device);
            const int rc = freeDeviceMemory(memory, device, address);
            if (rc != 0) {
                NYRT_LOG_ERROR("Failed to free kept block [%p] in device [%u]. Error code is [%d].\n", shown, device,
                               rc);
            }
        }
    }
}

int acquireDeviceBlock(DeviceBlockPool* pool, DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address,
                       bool* fromCard, uint64_t* epoch) {
    *fromCard = false;
    if (pool != nullptr && pool->take(memory, device, size, address, epoch)) return 0;
    *fromCard = true;
    const uint64_t before = deviceEpoch(device);
    const int rc = mallocDeviceMemory(memory, device, size, address);
    *epoch = epochSince(device, before);
    return rc;
}

bool settleBlock(DeviceBlockPool* pool, DeviceMemory memory, uint32_t device, uint64_t size, uint64_t address,
                 uint64_t epoch) {
    if (!heldSince(device, epoch)) {
        NYRT_LOG_DEBUG("Block [%p] of device [%u] went with a reset of the device.\n",
                       reinterpret_cast<void*>(static_cast<uintptr_t>(address)), device);
        return true;
    }
    return pool != nullptr && pool->give(memory, device, size, address, epoch);
}

}  // namespace nyrt
}  // namespace nyvex
