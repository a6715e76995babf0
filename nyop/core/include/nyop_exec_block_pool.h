// nyop_exec_block_pool.h - the device blocks an op keeps between its
// executions.
//
// One execution of an op takes stream-memory blocks for its parameter
// records, its argument array and its op instruction, and is done with all
// of them when the run returns. Instead of handing them back to the card and
// asking for them again on the next execution, the op keeps them here, on a
// free list per (device, size), and the next execution overwrites them.
//
// - take() answers a kept block of the device and size, or 0 on a miss; the
//   caller then asks the card and never waits. Either way the block is lent
//   to the running execution until giveBack().
// - giveBack() puts a lent block on its free list; an address the pool did
//   not lend is refused (the caller frees it to the card itself).
// - drop() forgets a lent block the caller frees to the card itself (a
//   block that could not be written).
// - release() frees every kept block to the card on its own device; the op
//   calls it when it is destroyed, so no block outlives the op.
//
// The pool's mutex is held only to move addresses between its lists, never
// across a call to the card.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace nyvex {
namespace nyop {

class ExecBlockPool {
public:
    ExecBlockPool() = default;
    ~ExecBlockPool();
    ExecBlockPool(const ExecBlockPool&) = delete;
    ExecBlockPool& operator=(const ExecBlockPool&) = delete;

    // A kept stream block of exactly this device and size, now lent; 0 when
    // none is kept.
    uint64_t take(uint32_t device, uint64_t size);
    // Records a block the card just gave for this device and size as lent.
    void lend(uint32_t device, uint64_t size, uint64_t address);
    // Puts a lent block back on its free list: true. False when the address
    // was not lent by this pool.
    bool giveBack(uint64_t address);
    // Forgets a lent block; the caller frees it to the card.
    void drop(uint64_t address);
    // Puts every block still lent back on its free list: the execution that
    // held them is over, whichever way it ended.
    void keepLent();
    // Frees every kept and lent block to the card.
    void release();

    // Blocks on the free lists and blocks lent, for checks.
    uint64_t keptCount();
    uint64_t lentCount();

private:
    struct Block {
        uint32_t device;
        uint64_t size;
        uint64_t address;
    };

    std::mutex lock_;
    std::vector<Block> kept_;  // lock_
    std::vector<Block> lent_;  // lock_
};

// Marks the calling thread as running an execution whose stream blocks come
// from `pool`; the op's parameter-record upload then takes its blocks there.
// When it ends, the blocks the execution still holds go back on the pool's
// free lists and the previous mark is restored.
class ExecBlockScope {
public:
    explicit ExecBlockScope(ExecBlockPool* pool);
    ~ExecBlockScope();
    ExecBlockScope(const ExecBlockScope&) = delete;
    ExecBlockScope& operator=(const ExecBlockScope&) = delete;

    // The pool of the execution running on this thread, or null.
    static ExecBlockPool* current();

private:
    ExecBlockPool* previous_;
};

}  // namespace nyop
}  // namespace nyvex
