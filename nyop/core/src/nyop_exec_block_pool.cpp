// nyop_exec_block_pool.cpp - the device blocks an op keeps for reuse.
#include "nyop_exec_block_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <utility>

#include "device_epoch.h"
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

uint64_t OpBlockPool::take(BlockMemory memory, uint32_t device, uint64_t size, uint64_t* epoch) {
    // Read before the lock: the lock is never held across a call to the card.
    const uint64_t now = deviceEpoch(device);
    if (now == kNoEpoch) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint64_t>& list = freeList(Key{memory, device, size});
    while (!list.empty()) {
        const uint64_t address = list.back();
        list.pop_back();
        Entry& entry = *blocks_.find(address);  // every kept block has its entry
        // Released by a reset of the device since it was had, or had while
        // one ran (it may have been released): not handed out.
        if (entry.epoch == kNoEpoch || entry.epoch < now) {
            blocks_.erase(address);
            continue;
        }
        entry.lent = true;
        entry.since = clock_++;
        ++lent_;
        joinOpenLoan(address, entry);
        if (epoch != nullptr) *epoch = entry.epoch;
        return address;
    }
    return 0;
}

uint64_t OpBlockPool::lend(BlockMemory memory, uint32_t device, uint64_t size, uint64_t address, uint64_t before) {
    const uint64_t epoch = epochSince(device, before);
    if (address == 0) return epoch;
    std::lock_guard<std::mutex> hold(lock_);
    // A record left by a block its holder freed to the card is taken over.
    bool added = false;
    Entry made{Key{memory, device, size}, true, clock_++};
    made.epoch = epoch;
    Entry& entry = blocks_.insert(address, made, &added);
    if (!added) {
        // Kept here, unless a reset released it: then the card may hand it
        // out again, and the record is the new block's.
        if (!entry.lent && entry.epoch == epoch) return epoch;
        if (!entry.lent) {
            std::vector<uint64_t>& kept = freeList(entry.key);
            kept.erase(std::remove(kept.begin(), kept.end(), address), kept.end());
            ++lent_;
        }
        entry.lent = true;
        entry.epoch = epoch;
        entry.key = Key{memory, device, size};
        entry.since = clock_ - 1;
        leaveLoan(address, entry);
        joinOpenLoan(address, entry);
        return epoch;
    }
    ++lent_;
    joinOpenLoan(address, entry);
    return epoch;
}

bool OpBlockPool::giveBack(uint64_t address) {
    if (address == 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    Entry* found = blocks_.find(address);
    if (found == nullptr || !found->lent) return false;
    leaveLoan(address, *found);
    found->lent = false;
    found->since = clock_++;
    --lent_;
    freeList(found->key).push_back(address);
    return true;
}

void OpBlockPool::drop(uint64_t address) {
    std::lock_guard<std::mutex> hold(lock_);
    Entry* found = blocks_.find(address);
    if (found == nullptr || !found->lent) return;
    leaveLoan(address, *found);
    blocks_.erase(address);
    --lent_;
}

uint64_t OpBlockPool::firstSerial() {
    static std::atomic<uint64_t> pools{
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull};
    // splitmix64 of a per-pool count: far apart from one pool to the next.
    uint64_t z = pools.fetch_add(0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void OpBlockPool::joinOpenLoan(uint64_t address, Entry& entry) {
    if (open_ == 0) return;
    entry.loan = static_cast<uint32_t>(open_);
    loans_[open_ - 1].blocks.push_back(address);
}

void OpBlockPool::leaveLoan(uint64_t address, Entry& entry) {
    if (entry.loan == 0) return;
    std::vector<uint64_t>& blocks = loans_[entry.loan - 1].blocks;
    auto found = std::find(blocks.begin(), blocks.end(), address);
    if (found != blocks.end()) blocks.erase(found);
    entry.loan = 0;
}

void OpBlockPool::openLoan(uint32_t owner) {
    std::lock_guard<std::mutex> hold(lock_);
    pendingToken_ = 0;
    if (open_ != 0) endLoan(open_ - 1);
    size_t slot = loans_.size();
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        loans_.emplace_back();
    }
    loans_[slot].owner = owner;
    loans_[slot].blocks.clear();
    ++liveLoans_;
    open_ = slot + 1;
}

void OpBlockPool::closeLoan(bool keep) {
    std::lock_guard<std::mutex> hold(lock_);
    if (open_ == 0) return;
    const size_t slot = open_ - 1;
    open_ = 0;
    Loan& loan = loans_[slot];
    if (!keep || loan.blocks.empty()) {
        endLoan(slot);
        return;
    }
    uint64_t serialBits = 0;
    do {
        serialBits = serial_++ << kSlotBits;
    } while (serialBits == 0);
    loan.token = serialBits | static_cast<uint64_t>(slot);
    pendingToken_ = loan.token;
}

bool OpBlockPool::takeToken(uint64_t* token) {
    std::lock_guard<std::mutex> hold(lock_);
    if (pendingToken_ == 0) return false;
    *token = pendingToken_;
    pendingToken_ = 0;
    return true;
}

void OpBlockPool::endLoan(size_t slot) {
    Loan& loan = loans_[slot];
    if (loan.token != 0 && loan.token == pendingToken_) pendingToken_ = 0;
    for (uint64_t address : loan.blocks) {
        Entry* found = blocks_.find(address);
        if (found != nullptr) found->loan = 0;
    }
    loan.token = 0;
    loan.blocks.clear();
    freeSlots_.push_back(slot);
    --liveLoans_;
}

bool OpBlockPool::giveBackLoan(uint64_t token) {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t slot = static_cast<size_t>(token & ((uint64_t{1} << kSlotBits) - 1));
    if (token == 0 || slot >= loans_.size() || loans_[slot].token != token) return false;
    // Room first: memory that cannot be had leaves the loan as it was (its
    // holder, told the hand-back failed, frees the blocks itself), never
    // half of it on the free lists.
    for (uint64_t address : loans_[slot].blocks) {
        std::vector<uint64_t>& list = freeList(blocks_.find(address)->key);
        list.reserve(list.size() + loans_[slot].blocks.size());
    }
    freeSlots_.reserve(freeSlots_.size() + 1);
    for (uint64_t address : loans_[slot].blocks) {
        Entry& entry = *blocks_.find(address);  // a block of a loan has its entry
        entry.loan = 0;
        entry.lent = false;
        entry.since = clock_++;
        --lent_;
        freeList(entry.key).push_back(address);
    }
    endLoan(slot);
    return true;
}

uint64_t OpBlockPool::forgetLoans(uint32_t owner) {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t forgotten = 0;
    for (size_t slot = 0; slot < loans_.size(); ++slot) {
        Loan& loan = loans_[slot];
        if (loan.token == 0 || loan.owner != owner) continue;
        for (uint64_t address : loan.blocks) {
            blocks_.erase(address);
            --lent_;
        }
        loan.blocks.clear();
        endLoan(slot);
        ++forgotten;
    }
    return forgotten;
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
        loans_.clear();
        freeSlots_.clear();
        open_ = 0;
        pendingToken_ = 0;
        liveLoans_ = 0;
    }
    // The kept ones in the order they were kept, then the lent ones in the
    // order they were lent.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
        return a.second.lent != b.second.lent ? !a.second.lent : a.second.since < b.second.since;
    });
    // A failed free is logged; the rest still go back. What a reset of the
    // device released goes nowhere.
    for (const auto& block : blocks) {
        const uint64_t address = block.first;
        const uint32_t device = block.second.key.device;
        if (!heldSince(device, block.second.epoch)) continue;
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

uint64_t OpBlockPool::loanCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return liveLoans_;
}

ExecBlockScope::ExecBlockScope(OpBlockPool* pool) : previous_(currentPool) { currentPool = pool; }

ExecBlockScope::~ExecBlockScope() {
    if (currentPool != nullptr) currentPool->keepLent();
    currentPool = previous_;
}

OpBlockPool* ExecBlockScope::current() { return currentPool; }

}  // namespace nyop
}  // namespace nyvex
