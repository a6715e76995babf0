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

size_t OpBlockPool::Table::home(uint64_t address) const {
    // Blocks are aligned: the low bits say little; a multiplicative hash
    // spreads the rest over the table.
    return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
}

OpBlockPool::Entry* OpBlockPool::Table::find(uint64_t address) {
    if (slots_.empty() || address == 0) return nullptr;
    for (size_t i = home(address);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].address == address) return &slots_[i].entry;
        if (slots_[i].address == 0) return nullptr;
    }
}

OpBlockPool::Entry& OpBlockPool::Table::insert(uint64_t address, const Entry& made, bool* added) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(address);
    for (; slots_[i].address != 0; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].address == address) {
            *added = false;
            return slots_[i].entry;
        }
    }
    slots_[i] = Slot{address, made};
    ++count_;
    *added = true;
    return slots_[i].entry;
}

void OpBlockPool::Table::erase(uint64_t address) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t i = home(address);
    while (slots_[i].address != address) {
        if (slots_[i].address == 0) return;
        i = (i + 1) & mask;
    }
    // Backward shift: later entries of the run move up so no lookup stops
    // early at the hole.
    for (size_t j = (i + 1) & mask; slots_[j].address != 0; j = (j + 1) & mask) {
        const size_t want = home(slots_[j].address);
        // Entry j may fill the hole at i when its home is not in (i, j].
        const bool between = i <= j ? (want > i && want <= j) : (want > i || want <= j);
        if (!between) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i].address = 0;
    --count_;
}

void OpBlockPool::Table::clear() {
    slots_.clear();
    count_ = 0;
}

void OpBlockPool::Table::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, Entry{}});
    count_ = 0;
    for (const Slot& slot : old) {
        if (slot.address == 0) continue;
        bool added = false;
        insert(slot.address, slot.entry, &added);
    }
}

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
    Entry& entry = *blocks_.find(address);  // every kept block has its entry
    entry.lent = true;
    entry.since = clock_++;
    ++lent_;
    return address;
}

void OpBlockPool::lend(BlockMemory memory, uint32_t device, uint64_t size, uint64_t address) {
    if (address == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    // A record left by a block its holder freed to the card is taken over.
    bool added = false;
    Entry& entry = blocks_.insert(address, Entry{Key{memory, device, size}, true, clock_++}, &added);
    if (!added) {
        if (!entry.lent) return;  // kept here: the card cannot hand it out
        entry.key = Key{memory, device, size};
        entry.since = clock_ - 1;
        return;
    }
    ++lent_;
}

bool OpBlockPool::giveBack(uint64_t address) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    Entry* found = blocks_.find(address);
    if (found == nullptr || !found->lent) return false;
    found->lent = false;
    found->since = clock_++;
    --lent_;
    freeList(found->key).push_back(address);
    return true;
}

void OpBlockPool::drop(uint64_t address) {
    std::lock_guard<std::mutex> hold(lock_);
    const Entry* found = blocks_.find(address);
    if (found == nullptr || !found->lent) return;
    blocks_.erase(address);
    --lent_;
}

void OpBlockPool::keepLent() {
    std::lock_guard<std::mutex> hold(lock_);
    if (lent_ == 0) return;
    // Kept in the order they were lent (the scratch list keeps its capacity).
    scratch_.clear();
    blocks_.forEach([this](uint64_t address, const Entry& entry) {
        if (entry.lent) scratch_.emplace_back(entry.since, address);
    });
    std::sort(scratch_.begin(), scratch_.end());
    for (const auto& lent : scratch_) {
        Entry& entry = *blocks_.find(lent.second);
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
        blocks_.forEach([this, &blocks](uint64_t address, const Entry& entry) {
            if (!entry.lent || lentAtRelease_ == LentAtRelease::free) blocks.emplace_back(address, entry);
        });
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
