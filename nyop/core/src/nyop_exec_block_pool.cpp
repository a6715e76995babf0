// nyop_exec_block_pool.cpp - the device blocks an op keeps between its
// executions.
#include "nyop_exec_block_pool.h"

#include <utility>

#include "nyop_op_utils.h"

namespace nyvex {
namespace nyop {

namespace {

thread_local ExecBlockPool* currentPool = nullptr;

void* asDevicePointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

}  // namespace

ExecBlockPool::~ExecBlockPool() { release(); }

uint64_t ExecBlockPool::take(uint32_t device, uint64_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    // Most recently kept first: it is the likeliest to be warm.
    for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].device == device && kept_[i].size == size) {
            const Block block = kept_[i];
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
            lent_.push_back(block);
            return block.address;
        }
    }
    return 0;
}

void ExecBlockPool::lend(uint32_t device, uint64_t size, uint64_t address) {
    if (address == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    lent_.push_back(Block{device, size, address});
}

bool ExecBlockPool::giveBack(uint64_t address) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = lent_.size(); i-- > 0;) {
        if (lent_[i].address == address) {
            kept_.push_back(lent_[i]);
            lent_.erase(lent_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

void ExecBlockPool::drop(uint64_t address) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = lent_.size(); i-- > 0;) {
        if (lent_[i].address == address) {
            lent_.erase(lent_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void ExecBlockPool::keepLent() {
    std::lock_guard<std::mutex> hold(lock_);
    kept_.insert(kept_.end(), lent_.begin(), lent_.end());
    lent_.clear();
}

void ExecBlockPool::release() {
    std::vector<Block> blocks;
    {
        std::lock_guard<std::mutex> hold(lock_);
        blocks.swap(kept_);
        blocks.insert(blocks.end(), lent_.begin(), lent_.end());
        lent_.clear();
    }
    // A failed free is logged by the utility; the rest still go back.
    for (const Block& block : blocks) {
        (void)nyopFreeOpConfigOnDevice(asDevicePointer(block.address), block.device);
    }
}

uint64_t ExecBlockPool::keptCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_.size();
}

uint64_t ExecBlockPool::lentCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return lent_.size();
}

ExecBlockScope::ExecBlockScope(ExecBlockPool* pool) : previous_(currentPool) { currentPool = pool; }

ExecBlockScope::~ExecBlockScope() {
    if (currentPool != nullptr) currentPool->keepLent();
    currentPool = previous_;
}

ExecBlockPool* ExecBlockScope::current() { return currentPool; }

}  // namespace nyop
}  // namespace nyvex
