// device_block_pool.cpp - the free lists of a stream's device blocks and the
// device calls of each memory kind.
#include "device_block_pool.h"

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

bool DeviceBlockPool::take(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address) {
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return false;
    const auto it = free_.find(Key{memory, device, size});
    if (it == free_.end() || it->second.empty()) return false;
    *address = it->second.back();
    it->second.pop_back();
    return true;
}

bool DeviceBlockPool::give(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t address) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return false;
    // A list keeps its capacity: a steady load allocates no host memory here.
    free_[Key{memory, device, size}].push_back(address);
    return true;
}

void DeviceBlockPool::close() {
    std::map<Key, std::vector<uint64_t>> kept;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (closed_) return;
        closed_ = true;
        kept.swap(free_);
    }
    for (const auto& list : kept) {
        const DeviceMemory memory = std::get<0>(list.first);
        const uint32_t device = std::get<1>(list.first);
        for (uint64_t address : list.second) {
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
                       bool* fromCard) {
    *fromCard = false;
    if (pool != nullptr && pool->take(memory, device, size, address)) return 0;
    *fromCard = true;
    return mallocDeviceMemory(memory, device, size, address);
}

}  // namespace nyrt
}  // namespace nyvex
