// nyop_exec_block_pool.cpp - the device blocks an op keeps for reuse.
#include "nyop_exec_block_pool.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "nydevrt.h"
#include "nyop_log.h"
#include "nyop_op_utils.h"

namespace nyvex {
namespace nyop {

namespace {

thread_local OpBlockPool* currentPool = nullptr;

void* asDevicePointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

}  // namespace

OpBlockPool::~OpBlockPool() { release(); }

std::vector<uint64_t>& OpBlockPool::freeList(const Key& key) {
    for (FreeList& list : free_) {
        if (list.key == key) return list.addresses;
    }
    free_.push_back(FreeList{key, {}});
    return free_.back().addresses;
}

uint64_t OpBlockPool::take(BlockMemory memory, uint32_t device, uint64_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint64_t>& list = freeList(Key{memory, device, size});
    if (list.empty()) return 0;
    const uint64_t address = list.back();
    list.pop_back();
    Entry& entry = blocks_[address];
    entry.lent = true;
    entry.since = clock_++;
    ++lent_;
    return address;
}

void OpBlockPool::lend(BlockMemory memory, uint32_t device, uint64_t size, uint64_t address) {
    if (address == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    // A record left by a block its holder freed to the card is taken over.
    auto inserted = blocks_.emplace(address, Entry{Key{memory, device, size}, true, clock_++});
    if (!inserted.second) {
        if (!inserted.first->second.lent) return;  // kept here: the card cannot hand it out
        inserted.first->second.key = Key{memory, device, size};
        inserted.first->second.since = clock_ - 1;
        return;
    }
    ++lent_;
}

bool OpBlockPool::giveBack(uint64_t address) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = blocks_.find(address);
    if (found == blocks_.end() || !found->second.lent) return false;
    found->second.lent = false;
    found->second.since = clock_++;
    --lent_;
    freeList(found->second.key).push_back(address);
    return true;
}

void OpBlockPool::drop(uint64_t address) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = blocks_.find(address);
    if (found == blocks_.end() || !found->second.lent) return;
    blocks_.erase(found);
    --lent_;
}

void OpBlockPool::keepLent() {
    std::lock_guard<std::mutex> hold(lock_);
    if (lent_ == 0) return;
    // Kept in the order they were lent (the scratch list keeps its capacity).
    scratch_.clear();
    for (const auto& block : blocks_) {
        if (block.second.lent) scratch_.emplace_back(block.second.since, block.first);
    }
    std::sort(scratch_.begin(), scratch_.end());
    for (const auto& lent : scratch_) {
        Entry& entry = blocks_[lent.second];
        entry.lent = false;
        entry.since = clock_++;
        freeList(entry.key).push_back(lent.second);
    }
    lent_ = 0;
}

void OpBlockPool::release() {
    std::vector<std::pair<uint64_t, Entry>> blocks;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& block : blocks_) {
            if (!block.second.lent || lentAtRelease_ == LentAtRelease::free) blocks.emplace_back(block);
        }
        blocks_.clear();
        free_.clear();
        lent_ = 0;
    }
    // The kept ones in the order they were kept, then the lent ones in the
    // order they were lent.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
        return a.second.lent != b.second.lent ? !a.second.lent : a.second.since < b.second.since;
    });
    // A failed free is logged; the rest still go back.
    for (const auto& block : blocks) {
        const uint64_t address = block.first;
        const uint32_t device = block.second.key.device;
        if (block.second.key.memory == BlockMemory::stream) {
            (void)nyopFreeOpConfigOnDevice(asDevicePointer(address), device);
            continue;
        }
        const rtError_t status = nydevrt_free_ddr_share(device, address);
        if (status != 0) {
            NYOP_LOG_ERROR("nyop: error happens when free buffer ddr 0x%" PRIx64 "\n", address);
        } else {
            NYOP_LOG_TRACE("nyop: successfully free buffer ddr 0x%" PRIx64 "\n", address);
        }
    }
}

uint64_t OpBlockPool::keptCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return blocks_.size() - lent_;
}

uint64_t OpBlockPool::lentCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return lent_;
}

ExecBlockScope::ExecBlockScope(OpBlockPool* pool) : previous_(currentPool) { currentPool = pool; }

ExecBlockScope::~ExecBlockScope() {
    if (currentPool != nullptr) currentPool->keepLent();
    currentPool = previous_;
}

OpBlockPool* ExecBlockScope::current() { return currentPool; }

}  // namespace nyop
}  // namespace nyvex
