// nyop_exec_block_pool.h - the device blocks an op keeps for reuse instead of
// handing them back to the card and asking for them again.
//
// An op has two pools (OpBlockPool), each with free lists per (memory kind,
// device, size):
//
// - Its execution pool. One nyopExecuteOp takes stream-memory blocks for its
//   parameter records, its argument array and its op instruction, and is done
//   with all of them when the run returns: they go back on the free lists
//   (keepLent), and the next execution overwrites them. Lent blocks belong to
//   the running execution; release() frees kept and lent blocks alike.
//
// - Its stream pool. Every other upload of the op's records (the
//   "update_config_list" a stream runtime asks for each input) and the fused
//   ops' intermediate buffers take their blocks here. Such a block is lent to
//   whoever asked for the upload, from then on owns it, and either hands it
//   back through the op's "recycle_stream_block" attribute once the card is
//   done with it (giveBack: it goes on a free list for the next input) or
//   frees it to the card itself. release() frees the kept blocks and only
//   forgets the lent ones: their holders free them.
//
// Both:
// - take() answers a kept block of the kind, device and size, now lent, or 0
//   on a miss; the caller then asks the card (lend() records the new block as
//   lent) and never waits.
// - giveBack() puts a lent block on its free list; an address the pool did
//   not lend (or one already given back) is refused.
// - drop() forgets a lent block the caller frees to the card itself.
// - A block freed to the card by its holder and handed out again by the card
//   later is simply lent anew; a stale record of it is never freed.
//
// Threads: any; the pool's mutex is held only to move addresses between its
// records, never across a call to the card. In steady state (every take a
// hit) no host memory is allocated either.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace nyvex {
namespace nyop {

// Where a block lives; each kind has its own free call.
enum class BlockMemory : uint8_t {
    stream,   // nydevrt_malloc_stream / nydevrt_free_stream
    ddrShare  // nydevrt_malloc_ddr_share / nydevrt_free_ddr_share
};

class OpBlockPool {
public:
    // What release() does with blocks still lent.
    enum class LentAtRelease : uint8_t {
        free,   // the pool's own execution held them: freed to the card
        forget  // their holders own them and free them
    };

    explicit OpBlockPool(LentAtRelease lent) : lentAtRelease_(lent) {}
    ~OpBlockPool();
    OpBlockPool(const OpBlockPool&) = delete;
    OpBlockPool& operator=(const OpBlockPool&) = delete;

    // A kept block of exactly this kind, device and size, now lent; 0 when
    // none is kept.
    uint64_t take(BlockMemory memory, uint32_t device, uint64_t size);
    uint64_t take(uint32_t device, uint64_t size) { return take(BlockMemory::stream, device, size); }
    // Records a block the card just gave for this kind, device and size as lent.
    void lend(BlockMemory memory, uint32_t device, uint64_t size, uint64_t address);
    void lend(uint32_t device, uint64_t size, uint64_t address) { lend(BlockMemory::stream, device, size, address); }
    // Puts a lent block back on its free list: true. False when the address
    // is not lent by this pool.
    bool giveBack(uint64_t address);
    // Forgets a lent block; the caller frees it to the card.
    void drop(uint64_t address);
    // Puts every block still lent back on its free list: the execution that
    // held them is over, whichever way it ended.
    void keepLent();
    // Frees every kept block (and, for LentAtRelease::free, every lent one) to
    // the card and forgets all. A failed free is logged; the rest go on.
    void release();

    // Blocks on the free lists and blocks lent, for checks.
    uint64_t keptCount();
    uint64_t lentCount();

private:
    struct Key {
        BlockMemory memory;
        uint32_t device;
        uint64_t size;
        bool operator==(const Key& o) const { return memory == o.memory && device == o.device && size == o.size; }
    };
    struct Entry {
        Key key;
        bool lent;
        uint64_t since;  // when it was last lent or kept: release() frees in that order
    };
    struct FreeList {
        Key key;
        std::vector<uint64_t> addresses;  // most recently kept last
    };
    // The entries by address: open addressing with linear probing in one
    // array (a lookup touches one or two cache lines, and a steady load
    // allocates nothing). Address 0 marks a free slot.
    class Table {
    public:
        Entry* find(uint64_t address);
        // The entry of `address`, made from `made` when there is none; *added
        // tells which.
        Entry& insert(uint64_t address, const Entry& made, bool* added);
        void erase(uint64_t address);
        void clear();
        uint64_t size() const { return count_; }
        template <typename F>
        void forEach(F&& f) {
            for (Slot& slot : slots_) {
                if (slot.address != 0) f(slot.address, slot.entry);
            }
        }

    private:
        struct Slot {
            uint64_t address;
            Entry entry;
        };
        size_t home(uint64_t address) const;
        void grow();

        std::vector<Slot> slots_;  // a power of two, at most half full
        uint64_t count_ = 0;
    };

    // The free list of this key (made on first use; a list keeps its
    // capacity, so a steady load allocates nothing). lock_.
    std::vector<uint64_t>& freeList(const Key& key);

    const LentAtRelease lentAtRelease_;
    std::mutex lock_;
    Table blocks_;                                // every block kept or lent, by address (lock_)
    std::vector<FreeList> free_;                  // few sizes per op: searched in order (lock_)
    uint64_t lent_ = 0;                           // entries of blocks_ lent (lock_)
    uint64_t clock_ = 0;                          // counts lends and keeps, for `since` (lock_)
    std::vector<std::pair<uint64_t, uint64_t>> scratch_;  // keepLent's (since, address) list (lock_)
};

// Marks the calling thread as running an execution whose stream blocks come
// from `pool`; the op's parameter-record upload then takes its blocks there.
// When it ends, the blocks the execution still holds go back on the pool's
// free lists and the previous mark is restored.
class ExecBlockScope {
public:
    explicit ExecBlockScope(OpBlockPool* pool);
    ~ExecBlockScope();
    ExecBlockScope(const ExecBlockScope&) = delete;
    ExecBlockScope& operator=(const ExecBlockScope&) = delete;

    // The pool of the execution running on this thread, or null.
    static OpBlockPool* current();

private:
    OpBlockPool* previous_;
};

}  // namespace nyop
}  // namespace nyvex
