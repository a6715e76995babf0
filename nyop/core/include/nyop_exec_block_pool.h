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
//   The blocks of one such upload form a loan (openLoan() ... closeLoan()),
//   named by a token the op hands out once, to the caller of the upload
//   alone; a block comes back only with its whole loan (giveBackLoan) and
//   only with that token, so no other caller can hand back blocks a kernel
//   still reads, nor a spent loan twice. A loan names the stream it was made
//   for: forgetLoans() drops every loan of a stream whose holder frees its
//   blocks to the card (the stream is going), so that no token of it is
//   taken later.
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
// - A reset of the device releases every block of it (device_epoch.h): each
//   block is recorded with the device's epoch it was had in, and a kept
//   block of an earlier epoch than the device's is neither handed out again
//   (take() drops it) nor freed (release() skips it).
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
    // none is kept. *epoch (when given) is the device's epoch it is held in.
    uint64_t take(BlockMemory memory, uint32_t device, uint64_t size, uint64_t* epoch = nullptr);
    uint64_t take(uint32_t device, uint64_t size, uint64_t* epoch = nullptr) {
        return take(BlockMemory::stream, device, size, epoch);
    }
    // Records a block the card just gave for this kind, device and size as
    // lent; `before` is the device's epoch read before the card was asked.
    // Answers the epoch the block is held in (kNoEpoch where a reset came
    // meanwhile).
    uint64_t lend(BlockMemory memory, uint32_t device, uint64_t size, uint64_t address, uint64_t before);
    uint64_t lend(uint32_t device, uint64_t size, uint64_t address, uint64_t before) {
        return lend(BlockMemory::stream, device, size, address, before);
    }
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

    // Starts a loan for `owner` (a stream id): every block take() or lend()
    // gives from now until closeLoan() belongs to it. Open loans do not nest.
    void openLoan(uint32_t owner);
    // Ends the open loan. With `keep` and at least one block still lent, the
    // loan stays until its blocks come back and gets a token, which
    // takeToken() hands out once; else the loan is dropped (the blocks of a
    // failed upload were taken back one by one).
    void closeLoan(bool keep);
    // The token of the loan closed last, once: true with *token set; false
    // when there is none or it was handed out already.
    bool takeToken(uint64_t* token);
    // Every block of the loan named by `token` back on its free list: true.
    // False, with nothing changed, for a token that names no open loan
    // (never handed out, already given back or forgotten).
    bool giveBackLoan(uint64_t token);
    // Forgets every loan of `owner` and the blocks they hold: their holder
    // frees them to the card. The number of loans forgotten.
    uint64_t forgetLoans(uint32_t owner);

    // Blocks on the free lists and blocks lent, for checks.
    uint64_t keptCount();
    uint64_t lentCount();
    uint64_t loanCount();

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
        uint64_t since;     // when it was last lent or kept: release() frees in that order
        uint32_t loan = 0;  // slot + 1 of the loan that holds it while lent, else 0
        uint64_t epoch = 0;  // the device's epoch it was had in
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

    // One loan: its token (0 while the slot is free), owner and blocks. A
    // token is (serial << kSlotBits) | slot: it finds its slot at once, and a
    // slot used again gets a new serial.
    struct Loan {
        uint64_t token = 0;
        uint32_t owner = 0;
        std::vector<uint64_t> blocks;  // keeps its capacity for the slot's next loan
    };
    static constexpr unsigned kSlotBits = 24;
    // Where a pool's serials start: differs from pool to pool and run to
    // run, so that a token is not a number a caller could count to.
    static uint64_t firstSerial();

    // The free list of this key (made on first use; a list keeps its
    // capacity, so a steady load allocates nothing). lock_.
    std::vector<uint64_t>& freeList(const Key& key);
    // Records a block just lent in the open loan, if any. lock_.
    void joinOpenLoan(uint64_t address, Entry& entry);
    // Takes a block out of the loan that holds it (it came back, or its
    // holder freed it and the card handed it out again). lock_.
    void leaveLoan(uint64_t address, Entry& entry);
    // Frees a loan's slot; its blocks leave it. lock_.
    void endLoan(size_t slot);

    const LentAtRelease lentAtRelease_;
    std::mutex lock_;
    Table blocks_;                                // every block kept or lent, by address (lock_)
    std::vector<FreeList> free_;                  // few sizes per op: searched in order (lock_)
    uint64_t lent_ = 0;                           // entries of blocks_ lent (lock_)
    uint64_t clock_ = 0;                          // counts lends and keeps, for `since` (lock_)
    std::vector<std::pair<uint64_t, uint64_t>> scratch_;  // keepLent's (since, address) list (lock_)
    std::vector<Loan> loans_;                     // by slot (lock_)
    std::vector<size_t> freeSlots_;               // slots of loans_ not in use (lock_)
    size_t open_ = 0;                             // slot + 1 of the loan being made, or 0 (lock_)
    uint64_t pendingToken_ = 0;                   // the token not handed out yet, or 0 (lock_)
    uint64_t serial_ = firstSerial();             // the next loan's serial (lock_)
    uint64_t liveLoans_ = 0;                      // slots in use (lock_)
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
