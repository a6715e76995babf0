// nyop_op_utils.cpp - copies of host blocks into device stream memory and
// their release.
#include "nyop_op_utils.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include "device_epoch.h"
#include "nydevrt.h"
#include "nyop_exec_block_pool.h"
#include "nyop_log.h"

namespace nyvex {
namespace nyop {

namespace {

uint64_t roundUp4(uint64_t size) { return (size + 3u) & ~static_cast<uint64_t>(3u); }

// A stream-memory block of memSize bytes on the device: one the pool keeps,
// or else a fresh one from the card (lent to the pool's execution when there
// is a pool); 0 on failure. *epoch is the device's epoch the block is held
// in (device_epoch.h).
uint64_t mallocConfigBlock(uint64_t memSize, uint32_t deviceId, OpBlockPool* pool, uint64_t* epoch) {
    uint64_t address = 0;
    if (pool != nullptr) {
        address = pool->take(deviceId, memSize, epoch);
        if (address != 0) return address;
    }
    const uint64_t before = deviceEpoch(deviceId);
    const rtError_t rc = nydevrt_malloc_stream(deviceId, zone_stream, memSize, &address);
    if (rc != 0) {
        NYOP_LOG_ERROR("nyop: failed to malloc configure DDR on device [%d]. Error code is [%d].\n ",
                       static_cast<int>(deviceId), rc);
        return 0;
    }
    NYOP_LOG_TRACE("nyop: malloc configure DDR on device [%d]. Address: 0x%" PRIx64 ", size: %" PRIu64 ".\n ",
                   static_cast<int>(deviceId), address, memSize);
    *epoch = pool != nullptr ? pool->lend(deviceId, memSize, address, before) : epochSince(deviceId, before);
    return address;
}

// Copies size bytes to the device address; on failure logs, frees the block
// (had in `epoch`) and answers false. A block the card would not take a copy
// into is not kept for later executions either. A reset of the device since
// the block was had (what makes the copy fail) released it, and the card may
// have handed the address to another owner: then it is forgotten, not freed.
bool copyIntoBlock(uint32_t deviceId, const void* host, uint64_t size, uint64_t address, uint64_t block,
                   uint64_t epoch, OpBlockPool* pool) {
    const rtError_t rc = nydevrt_memcpy(deviceId, const_cast<void*>(host), size, address, kHost2Ddr);
    if (rc != 0) {
        NYOP_LOG_ERROR("nyop: failed to copy op config from Host to Device. Error code is [%d].\n", rc);
        if (pool != nullptr) pool->drop(block);
        if (heldSince(deviceId, epoch)) (void)nydevrt_free_stream(deviceId, block);
        return false;
    }
    return true;
}

}  // namespace

uint64_t nyopCopyOpConfigToDevice(void* opConfig, uint64_t size, uint32_t deviceId, OpBlockPool* pool) {
    uint64_t epoch = kNoEpoch;
    const uint64_t address = mallocConfigBlock(roundUp4(size), deviceId, pool, &epoch);
    if (address == 0) return 0;
    // Exactly size bytes; the rounding tail of the block is left as it is.
    if (!copyIntoBlock(deviceId, opConfig, size, address, address, epoch, pool)) return 0;
    return address;
}

uint64_t nyopCopyOpConfigArgsToDevice(const NyopOpArgument& opArgument, uint32_t deviceId, OpBlockPool* pool) {
    const uint64_t count = opArgument.opArgs.size();
    uint64_t epoch = kNoEpoch;
    const uint64_t address = mallocConfigBlock(roundUp4(8u * (count + 3u)), deviceId, pool, &epoch);
    if (address == 0) return 0;
    if (!copyIntoBlock(deviceId, &opArgument.opHeader, sizeof(NyopOpArgumentHeader), address, address, epoch,
                       pool)) {
        return 0;
    }
    if (count != 0 &&
        !copyIntoBlock(deviceId, opArgument.opArgs.data(), 8u * count, address + sizeof(NyopOpArgumentHeader),
                       address, epoch, pool)) {
        return 0;
    }
    return address;
}

nyopErr nyopFreeOpConfigOnDevice(void* deviceAddr, uint32_t deviceId) {
    const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(deviceAddr));
    if (address == 0) return nyopER_SUCCESS;  // nothing was allocated
    const rtError_t rc = nydevrt_free_stream(deviceId, address);
    if (rc != 0) {
        NYOP_LOG_ERROR("nyop: failed to free op config/args on Device [%d]. Error code is [%d].\n",
                       static_cast<int>(deviceId), rc);
        return nyopER_FREE_DEVICE_MEMORY;
    }
    NYOP_LOG_TRACE("nyop: free op config/args on Device [%d]. Address: 0x%" PRIx64 ".", static_cast<int>(deviceId),
                   address);
    return nyopER_SUCCESS;
}

nyopErr nyopRecycleOpConfigBlock(uint64_t address, uint32_t deviceId, OpBlockPool* pool) {
    if (pool != nullptr && pool->giveBack(address)) return nyopER_SUCCESS;
    return nyopFreeOpConfigOnDevice(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), deviceId);
}

bool nyopUploadOpConfigList(const std::vector<OpCfg>& list, uint32_t deviceId, const char* opName,
                            std::vector<uint64_t>& addresses, OpBlockPool* pool) {
    const size_t first = addresses.size();
    for (const OpCfg& block : list) {
        void* const host = std::get<0>(block);
        const size_t size = std::get<1>(block);
        uint64_t address = 0;
        if (host != nullptr) {
            address = nyopCopyOpConfigToDevice(host, size, deviceId, pool);
            if (address == 0) {
                NYOP_LOG_ERROR("Failed to copy input configure to device for Op  [%s] .\n ", opName);
                // Take back what this call put on the device; list none of it.
                for (size_t i = first; i < addresses.size(); ++i) {
                    if (addresses[i] != 0) (void)nyopRecycleOpConfigBlock(addresses[i], deviceId, pool);
                }
                addresses.resize(first);
                return false;
            }
            NYOP_LOG_TRACE("Copy input config from host to device for Op %s. Address: 0x%" PRIx64 ", size: %zu.\n ",
                           opName, address, size);
        }
        addresses.push_back(address);
    }
    return true;
}

}  // namespace nyop
}  // namespace nyvex
