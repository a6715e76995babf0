// device_epoch.h - the device's epoch, which tells whether a device block
// a holder kept is still its own.
//
// A reset of a device releases every block of it, and the card may hand the
// addresses out again at once, to anyone. nydevrt_device_epoch tells a
// device's epoch, which every reset raises. A block belongs to the epoch in
// which the card handed it out: its holder reads the epoch before and after
// the allocation, and where both agree that is the block's. Where they
// differ a reset overlapped the allocation and the block's fate is unknown:
// it gets kNoEpoch and is never given back nor freed (were it released, its
// address may be another owner's by then; the cost is that a block the card
// handed out just after the reset stays on the card). A holder frees, keeps
// for reuse or hands back a block only while the device's epoch is still
// the block's. Both libraries (the op library and the runtime) hold blocks
// that way; header-only, so each has its own copy.
#pragma once

#include <cstdint>

#include "nydevrt.h"

namespace nyvex {

constexpr uint64_t kNoEpoch = ~0ull;

// The device's epoch; kNoEpoch when the card does not tell it.
inline uint64_t deviceEpoch(uint32_t device) {
    uint64_t epoch = 0;
    return nydevrt_device_epoch(device, &epoch) == 0 ? epoch : kNoEpoch;
}

// The epoch of blocks had since `before` (read before they were had) was
// read: `before`, or kNoEpoch when a reset came meanwhile.
inline uint64_t epochSince(uint32_t device, uint64_t before) {
    return before != kNoEpoch && deviceEpoch(device) == before ? before : kNoEpoch;
}

// Whether a block of `device` had in `epoch` is still its holder's: no reset
// of the device released it since.
inline bool heldSince(uint32_t device, uint64_t epoch) { return epoch != kNoEpoch && deviceEpoch(device) == epoch; }

}  // namespace nyvex
