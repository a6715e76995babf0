// device_block_pool.h - device blocks a stream keeps for its next batches
// instead of handing them back to the card and asking for them again.
//
// Ownership of a block, from allocation to free:
// - A batch (a run-stream instruction and its op arguments) takes a block
//   from its stream's pool, or from the card on a miss, and owns it from then
//   on: its op-instruction block, the argument arrays, the output buffers of
//   the ops that are not leaves, and the copy-memory op's configuration
//   uploaded for each dataset (its size travels in OpIRBuffer). The card
//   reads and writes the block while the batch runs.
// - The parameter records and intermediate buffers the op library uploads
//   for each dataset are lent to the batch by their op (its stream blocks,
//   nyop_exec_block_pool.h). While the pool is open the batch hands each one
//   back to its op ("recycle_stream_block"), which keeps it for its next
//   upload; once the pool is closed it frees them to the card instead and
//   never touches the op again.
// - When the batch is deleted (after the card reported it, after a
//   synchronous run, or when it never started) it gives each block back: the
//   pool keeps it on the free list of its kind, device and size, or, once the
//   pool is closed, refuses it and the batch frees it to the card itself. A
//   batch reported on the card's thread is only parked there; the stream's
//   next submission (or its release) deletes it.
// - The stream closes its pool first thing when it is released: the kept
//   blocks go back to the card at once, and every batch deleted from then on
//   (the open one, the parked ones, those still on the card at their late
//   report) frees its blocks to the card. Batches still on the card hold the
//   pool (shared ownership); so once the card is idle after the stream's end
//   no block of the stream is live (the ops' kept blocks go with the ops).
//
// - A reset of the device releases every block of it, and the card may hand
//   the addresses out again at once, to anyone. So every block carries the
//   device's epoch in which it was had (device_epoch.h): the pool keeps it
//   with the block, hands out no block of an earlier epoch (it drops it) and
//   frees none at close; a holder gives back, or frees, only a block whose
//   epoch is still the device's.
//
// Threads: take() runs on submitting threads (under the stream's lock), give()
// on whatever thread deletes a batch (a submitter; the card's report thread
// only for a late report of an orphaned batch, when the pool is closed and
// give() refuses at once), close() on the thread that releases the stream.
// Each holds the pool's mutex only to move one address between a list and
// the caller; the card is never called, and nothing waits, while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "device_epoch.h"

namespace nyvex {
namespace nyrt {

// Where a device block lives; each kind has its own free call.
enum class DeviceMemory {
    stream,    // nydevrt_malloc_stream / nydevrt_free_stream
    ddrShare,  // nydevrt_malloc_ddr_share / nydevrt_free_ddr_share
    inout      // nydevrt_malloc_inout / nydevrt_free_inout
};

// Allocates `size` bytes of `memory` on `device` from the card; the device
// runtime's result (0 on success).
int mallocDeviceMemory(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address);
// Frees a block of `memory` to the card; the device runtime's result.
int freeDeviceMemory(DeviceMemory memory, uint32_t device, uint64_t address);

class DeviceBlockPool {
public:
    DeviceBlockPool() = default;
    // Closes the pool when its last holder lets go of it.
    ~DeviceBlockPool();
    DeviceBlockPool(const DeviceBlockPool&) = delete;
    DeviceBlockPool& operator=(const DeviceBlockPool&) = delete;

    // A kept block of exactly this kind, device and size that no reset
    // released: true with *address and its *epoch set (kept blocks a reset
    // released are dropped on the way). False on a miss or once closed: the
    // caller asks the card.
    bool take(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address, uint64_t* epoch);
    // Keeps a block the card is done with, had in `epoch` (still the
    // device's), for a later take(): true. False once closed (or for address
    // 0, or where the free list cannot grow): the caller frees it to the card.
    bool give(DeviceMemory memory, uint32_t device, uint64_t size, uint64_t address, uint64_t epoch);
    // Frees every kept block that no reset released to the card (a failed
    // free is logged and the rest go on) and refuses every later give(). A
    // second call does nothing.
    void close();
    // Not closed yet: the stream lives, and the op library's blocks of its
    // batches go back to their ops.
    bool isOpen() const { return !closed_.load(std::memory_order_acquire); }

private:
    using Key = std::tuple<DeviceMemory, uint32_t, uint64_t>;  // kind, device, size
    struct Kept {
        uint64_t address;
        uint64_t epoch;
    };

    std::mutex lock_;
    std::atomic<bool> closed_{false};               // set once, under lock_
    std::map<Key, std::vector<Kept>> free_;         // lock_
};

// Takes a block from `pool` (may be null) or, on a miss, from the card.
// *fromCard tells whether the card was asked, *epoch the block's epoch; the
// result is the card's (0 when the pool served).
int acquireDeviceBlock(DeviceBlockPool* pool, DeviceMemory memory, uint32_t device, uint64_t size, uint64_t* address,
                       bool* fromCard, uint64_t* epoch);
// The end of a block its holder is done with (`size` bytes of `memory`,
// had in `epoch`): true when nothing is left to do, because a reset released
// it since or `pool` (may be null) keeps it; false: the caller frees it to
// the card.
bool settleBlock(DeviceBlockPool* pool, DeviceMemory memory, uint32_t device, uint64_t size, uint64_t address,
                 uint64_t epoch);

}  // namespace nyrt
}  // namespace nyvex
