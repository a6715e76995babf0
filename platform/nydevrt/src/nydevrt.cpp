// nydevrt.cpp - C entry points of the simulated device runtime.
//
// Every entry point first asks for an armed fault (which then is its whole
// effect), does its work under the card's lock and journals itself: its
// arguments in order (pointers as values), then the value it wrote through
// its out-pointer (0 when none), and its result.
#include <nydevrt.h>

#include <array>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "sim_card.h"

using nydevrt_sim::Block;
using nydevrt_sim::Card;

namespace {

uint64_t ptr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The values a call wrote through its out-pointers (at most one per call).
class Outs {
public:
    void push_back(uint64_t value) {
        if (count_ < values_.size()) values_[count_++] = value;
    }
    void appendTo(std::vector<uint64_t>& to, size_t outCount) const {
        for (size_t i = 0; i < outCount; ++i) to.push_back(i < count_ ? values_[i] : 0);
    }

private:
    std::array<uint64_t, 2> values_{};
    size_t count_ = 0;
};

// Runs `body(card, outs)` as entry point `name`; the body takes the locks it
// needs (see Card); `body` appends the values of its out-pointers
// (`outCount` of them) to `outs`. Nothing is built for the journal while it
// is off.
template <typename Body>
rtError_t entry(const char* name, std::initializer_list<uint64_t> args, size_t outCount, Body&& body) {
    // Test control: another thread's reset of a device just before this call
    // (nysim::resetAtCall) ...
    uint32_t resetDevice = 0;
    // An armed reset runs as a full entry point of its own before this call's fault check and
    // body, so the journal shows nydevrt_reset_device first, and that reset can itself fault.
    if (nysim::takeResetAtCall(name, false, &resetDevice)) (void)nydevrt_reset_device(resetDevice);
    // The journal switch is read once, before the body runs, so a call is journalled whole or not
    // at all even if the switch flips mid-call.
    const bool journalling = nysim::journalEnabled();
    rtError_t rc = NYDEVRT_SUCCESS;
    Outs outs;
    // Holds the armed fault's code; it is only read when takeFault reports a fault due for this
    // call.
    int64_t code = 0;
    try {
        // A fault replaces the whole body: no checks, no lock and no out-pointer write. The
        // journal then holds the arguments, outCount zeros and the fault's code as the result.
        if (nysim::takeFault(name, &code)) {
            rc = static_cast<rtError_t>(code);
        } else {
            rc = body(nydevrt_sim::card(), outs);
        }
    } catch (const std::bad_alloc&) {
        rc = NYDEVRT_ERR_NO_MEMORY;
    } catch (...) {
        rc = NYDEVRT_ERR_INVALID_ARG;
    }
    if (journalling) {
        try {
            // Arguments come first, then the out values. A successful nydevrt_malloc_stream(0, 0,
            // 256, p) that yields address A journals {0, 0, 256, p, A}.
            std::vector<uint64_t> journal(args);
            outs.appendTo(journal, outCount);
            nysim::record(name, std::move(journal), rc);
        } catch (...) {
            // The journal is best effort: it never changes a call's result.
        }
    }
    // ... or just after it, before it returns.
    if (nysim::takeResetAtCall(name, true, &resetDevice)) (void)nydevrt_reset_device(resetDevice);
    // rc is the body's or the fault's result; journalling and the trailing reset never change it.
    return rc;
}

// The caller's zone argument arrives as pool and must be 0; the zone used is fixed by the entry
// point. The device is checked before the arguments, so a bad device with a null address reports
// INVALID_DEVICE.
rtError_t mallocIn(Card& card, uint32_t dev, uint32_t pool, uint64_t size, uint64_t* address, nydevrt_zone_t zone,
                   Outs& outs) {
    if (!card.validDevice(dev)) return NYDEVRT_ERR_INVALID_DEVICE;
    if (address == nullptr || pool != 0) return NYDEVRT_ERR_INVALID_ARG;
    // Exclusive, because allocation changes the device's blocks that shared holders (copies,
    // memsets, run submissions) walk.
    auto lock = card.lockDevice(dev);
    rtError_t rc = card.allocate(dev, zone, size, address);
    // The journal gets the new address only on success; on failure it records 0, whatever *address
    // holds.
    outs.push_back(rc == NYDEVRT_SUCCESS ? *address : 0);
    return rc;
}

// Whatever card.release decides for an address it does not hold is returned unchanged; the
// exclusive lock keeps copies from using the block while it goes.
rtError_t freeIn(Card& card, uint32_t dev, uint64_t address, nydevrt_zone_t zone) {
    if (!card.validDevice(dev)) return NYDEVRT_ERR_INVALID_DEVICE;
    auto lock = card.lockDevice(dev);
    return card.release(dev, zone, address);
}

// A NUL-terminated name of 1..64 printable characters.
bool validName(const char* name) {
    if (name == nullptr) return false;
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        // Checked before the character at this index, so a name of exactly kOperatorNameMax
        // characters passes and one more fails. An unterminated buffer is never read past
        // kOperatorNameMax + 1 bytes.
        if (length >= nydevrt_sim::kOperatorNameMax) return false;
        const unsigned char ch = static_cast<unsigned char>(name[length]);
        // Only printable ASCII, 0x20 (space) to 0x7e, is allowed; control bytes, DEL and bytes
        // above 0x7f are rejected.
        if (ch < 0x20 || ch > 0x7e) return false;
    }
    // An empty string fails here, since the loop accepts it with length 0.
    return length > 0;
}

}  // namespace

extern "C" {

// Journals {dev, zone, size, address pointer} plus the allocated address; allocates in the stream
// zone.
rtError_t nydevrt_malloc_stream(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address) {
    return entry("nydevrt_malloc_stream", {dev, zone, size, ptr(address)}, 1, [&](Card& card, Outs& outs) -> int {
        return mallocIn(card, dev, zone, size, address, zone_stream, outs);
    });
}

// Frees journal only {dev, address} and no out value.
rtError_t nydevrt_free_stream(uint32_t dev, uint64_t address) {
    return entry("nydevrt_free_stream", {dev, address}, 0,
                 [&](Card& card, Outs&) -> int { return freeIn(card, dev, address, zone_stream); });
}

// Same path as the stream allocation, in the share zone.
rtError_t nydevrt_malloc_ddr_share(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address) {
    return entry("nydevrt_malloc_ddr_share", {dev, zone, size, ptr(address)}, 1,
                 [&](Card& card, Outs& outs) -> int {
                     return mallocIn(card, dev, zone, size, address, zone_share, outs);
                 });
}

rtError_t nydevrt_free_ddr_share(uint32_t dev, uint64_t address) {
    return entry("nydevrt_free_ddr_share", {dev, address}, 0,
                 [&](Card& card, Outs&) -> int { return freeIn(card, dev, address, zone_share); });
}

// Same path as the stream allocation, in the model zone.
rtError_t nydevrt_malloc_inout(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address) {
    return entry("nydevrt_malloc_inout", {dev, zone, size, ptr(address)}, 1, [&](Card& card, Outs& outs) -> int {
        return mallocIn(card, dev, zone, size, address, zone_model, outs);
    });
}

rtError_t nydevrt_free_inout(uint32_t dev, uint64_t address) {
    return entry("nydevrt_free_inout", {dev, address}, 0,
                 [&](Card& card, Outs&) -> int { return freeIn(card, dev, address, zone_model); });
}

// kind picks the direction, host to device or device to host; any other kind, or a null host, is
// INVALID_ARG after the device check.
rtError_t nydevrt_memcpy(uint32_t dev, void* host, uint64_t size, uint64_t address, uint32_t kind) {
    return entry("nydevrt_memcpy", {dev, ptr(host), size, address, kind}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return NYDEVRT_ERR_INVALID_DEVICE;
        if (host == nullptr || (kind != kHost2Ddr && kind != kDdr2Host)) return NYDEVRT_ERR_INVALID_ARG;
        // Shared, so copies run side by side. Allocation, free and reset take the lock exclusive,
        // so the block cannot go away mid-copy.
        auto lock = card.shareDevice(dev);  // moves bytes only
        Block* block = nullptr;
        // card.range must find one block holding the whole span; a zero size still has to pass
        // this check.
        const int rc = card.range(dev, address, size, &block);
        if (rc != NYDEVRT_SUCCESS) return rc;
        // The device pointer is the block's storage offset by how far address lies past the
        // block's base.
        uint8_t* device = block->bytes.data() + (address - block->base);
        if (size != 0) {
            if (kind == kHost2Ddr) {
                std::memcpy(device, host, size);
            } else {
                std::memcpy(host, device, size);
            }
        }
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

// No card lock is taken here; nydevrt_sim::runSync does the work and sets deviceError.
rtError_t nydevrt_run_stream_sync(uint32_t dev, uint32_t address, uint32_t timeoutMs, uint32_t* error) {
    return entry("nydevrt_run_stream_sync", {dev, address, timeoutMs, ptr(error)}, 1,
                        [&](Card& card, Outs& outs) -> int {
                            if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
                            if (error == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
                            uint32_t deviceError = NYDEV_OK;
                            const int rc = nydevrt_sim::runSync(dev, address, timeoutMs, &deviceError);
                            // The device's error reaches the caller only on success or timeout; on
                            // any other result *error is left untouched and the journal records 0.
                            const bool reported = rc == NYDEVRT_SUCCESS || rc == NYDEVRT_ERR_TIMEOUT;
                            if (reported) *error = deviceError;
                            outs.push_back(reported ? deviceError : 0);
                            return rc;
                        });
}

rtError_t nydevrt_create_stream(uint32_t dev, create_stream_t* stream) {
    // The journal reads the stream's fields before validation, guarded by the null test, so a null
    // stream journals zeros for both.
    return entry("nydevrt_create_stream",
                 {dev, ptr(stream), stream ? stream->stream_id : 0u, stream ? stream->vdsp_balance_mode : 0u}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.lockDevice(dev);
        // The balance mode must be 0 or 1.
        if (stream == nullptr || stream->vdsp_balance_mode > 1) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        auto& streams = card.device(dev).streams;
        // A stream_id already present fails with BUSY, and the earlier stream keeps its mode.
        if (!streams.emplace(stream->stream_id, stream->vdsp_balance_mode).second) return static_cast<int>(NYDEVRT_ERR_BUSY);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_get_output_register(uint32_t dev, get_output_register* reg) {
    return entry("nydevrt_get_output_register", {dev, ptr(reg)}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.lockDevice(dev);
        // The record must name the device it is registered on and carry a function; a later call
        // replaces any earlier callback.
        if (reg == nullptr || reg->func_get_output == nullptr || reg->dev_id != dev) {
            return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        }
        card.device(dev).callback = nydevrt_sim::OutputCallback{reg->func_get_output, reg->func_arg};
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_run_stream(uint32_t dev, run_stream_t* run) {
    // The body sets ticket and eager so that waking and waiting happen after entry returns, with
    // the device lock released and the call journalled.
    uint64_t ticket = 0;
    bool eager = false;
    const rtError_t rc = entry("nydevrt_run_stream",
                               {dev, ptr(run), run ? run->stream_id : 0u, run ? run->data_id : 0u, run ? run->stream_addr : 0u},
                               0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.shareDevice(dev);  // reads the record; the queue has its own lock
        // run->pid must be 0 and run->dev must match dev.
        if (run == nullptr || run->dev != dev || run->pid != 0) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        const nydevrt_sim::Device& device = card.device(dev);
        // Checked in order: known stream, registered callback, nonzero stream_addr inside a block,
        // and that block in the stream zone. The first failure decides the code.
        if (device.streams.count(run->stream_id) == 0) return static_cast<int>(NYDEVRT_ERR_NOT_FOUND);
        if (device.callback.func == nullptr) return static_cast<int>(NYDEVRT_ERR_NO_CALLBACK);
        const Block* block = run->stream_addr == 0 ? nullptr : card.blockOf(dev, run->stream_addr);
        if (block == nullptr) return static_cast<int>(NYDEVRT_ERR_BAD_ADDRESS);
        if (block->zone != zone_stream) return static_cast<int>(NYDEVRT_ERR_WRONG_ZONE);
        // eager is read under the device lock, in the same critical section as the submission.
        eager = card.eager.load();
        return nydevrt_sim::submitJob(dev, run->stream_id, run->data_id, run->stream_addr, &ticket);
    });
    // Nothing is woken after a fault or a rejected submission.
    if (rc != NYDEVRT_SUCCESS) return rc;
    nydevrt_sim::wakeDevice(dev);
    // In eager mode the caller blocks until the submitted job is waited out, so its effects are
    // done on return.
    if (eager) nydevrt_sim::waitJob(dev, ticket);
    return rc;
}

// Creating a name that already exists returns 1, not SUCCESS, with its earlier base. The new size
// is not checked against the old reservation.
rtError_t nydevrt_create_operator(uint32_t dev, const char* name, uint32_t size, uint32_t* base) {
    return entry("nydevrt_create_operator", {dev, ptr(name), size, ptr(base)}, 1,
                 [&](Card& card, Outs& outs) -> int {
                     if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
                     auto lock = card.lockDevice(dev);
                     if (!validName(name) || size == 0 || base == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
                     auto& ops = card.device(dev).operators;
                     auto it = ops.find(name);
                     if (it != ops.end()) {
                         *base = static_cast<uint32_t>(it->second.base);
                         outs.push_back(*base);
                         return 1;  // already on the device
                     }
                     const uint64_t align = nydevrt_sim::kOperatorZone.align;
                     // Rounds size up to the zone's alignment; with an alignment of 256, a size of
                     // 300 reserves (300 + 255) / 256 * 256 = 512.
                     const uint64_t reserved = (static_cast<uint64_t>(size) + align - 1) / align * align;
                     uint64_t address = 0;
                     // If allocation fails, nothing is added to the operator table, so a retry
                     // starts fresh.
                     const int rc = card.allocate(dev, zone_operator, reserved, &address);
                     if (rc != NYDEVRT_SUCCESS) return rc;
                     nydevrt_sim::OperatorImage image;
                     image.base = address;
                     image.reserved = reserved;
                     ops.emplace(name, std::move(image));
                     *base = static_cast<uint32_t>(address);
                     // Only the low 32 bits of the address go to the caller and the journal.
                     outs.push_back(*base);
                     return static_cast<int>(NYDEVRT_SUCCESS);
                 });
}

// Loading needs the operator created first (NOT_FOUND otherwise), and the image must fit its
// reservation (OUT_OF_BOUNDS otherwise).
rtError_t nydevrt_load_operator(uint32_t dev, const char* name, const void* image, uint32_t size) {
    return entry("nydevrt_load_operator", {dev, ptr(name), ptr(image), size}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.lockDevice(dev);
        if (!validName(name) || image == nullptr || size == 0) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        auto& ops = card.device(dev).operators;
        auto it = ops.find(name);
        if (it == ops.end()) return static_cast<int>(NYDEVRT_ERR_NOT_FOUND);
        nydevrt_sim::OperatorImage& op = it->second;
        if (size > op.reserved) return static_cast<int>(NYDEVRT_ERR_OUT_OF_BOUNDS);
        Block* block = nullptr;
        // Checks that the whole reservation still lies in one live block; a reset may have
        // released it.
        const int rc = card.range(dev, op.base, op.reserved, &block);
        if (rc != NYDEVRT_SUCCESS) return rc;
        const uint8_t* bytes = static_cast<const uint8_t*>(image);
        // The host copy kept here is what nysim::operatorImage returns to tests.
        op.image.assign(bytes, bytes + size);
        std::memcpy(block->bytes.data(), bytes, size);
        // The rest of the block is cleared, so a shorter reload leaves no bytes of an earlier
        // image behind.
        std::memset(block->bytes.data() + size, 0, block->size - size);
        op.loaded = true;
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_model_addr(uint32_t dev, const char* modelName, uint64_t* address) {
    return entry("nydevrt_model_addr", {dev, ptr(modelName), ptr(address)}, 1, [&](Card& card, Outs& outs) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.shareDevice(dev);
        // Reads the model table under the shared lock; a missing name is NOT_FOUND, and *address
        // is left untouched.
        if (modelName == nullptr || address == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        const auto& models = card.device(dev).models;
        auto it = models.find(modelName);
        if (it == models.end()) return static_cast<int>(NYDEVRT_ERR_NOT_FOUND);
        *address = it->second.address;
        outs.push_back(*address);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

// On success ops->ops is either null (no record, or an empty one) or a fresh std::malloc buffer
// the caller owns and must free. The journal records only num.
rtError_t nydevrt_get_vdsp_ops(uint32_t dev, const char* modelName, multi_dsp_ops_t* ops) {
    return entry("nydevrt_get_vdsp_ops", {dev, ptr(modelName), ptr(ops)}, 1, [&](Card& card, Outs& outs) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.shareDevice(dev);
        if (modelName == nullptr || ops == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        const auto& models = card.device(dev).models;
        auto it = models.find(modelName);
        if (it == models.end()) return static_cast<int>(NYDEVRT_ERR_NOT_FOUND);
        uint32_t num = 0;
        void* block = nullptr;
        // card.control is taken while the shared device lock is held, so the order is device lock,
        // then control.
        std::lock_guard<std::mutex> control(card.control);
        auto records = card.dspRecords.find(it->second.modelName);
        if (records != card.dspRecords.end()) {
            num = records->second.num;
            const std::vector<uint8_t>& bytes = records->second.bytes;
            if (!bytes.empty()) {
                block = std::malloc(bytes.size());
                // On allocation failure ops is left unwritten.
                if (block == nullptr) return static_cast<int>(NYDEVRT_ERR_NO_MEMORY);
                std::memcpy(block, bytes.data(), bytes.size());
            }
        }
        ops->num = num;
        ops->ops = block;
        outs.push_back(num);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

// No device lock is taken; the count is read directly from the card.
rtError_t nydevrt_get_device_count(uint32_t* count) {
    return entry("nydevrt_get_device_count", {ptr(count)}, 1, [&](Card& card, Outs& outs) -> int {
        if (count == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        *count = card.deviceCount();
        outs.push_back(*count);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_memcpy_devices(uint32_t srcDev, uint64_t src, uint32_t dstDev, uint64_t dst, uint64_t size) {
    return entry("nydevrt_memcpy_devices", {srcDev, src, dstDev, dst, size}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(srcDev) || !card.validDevice(dstDev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        // Both devices' locks, shared (bytes only move), lowest device first.
        auto first = card.shareDevice(std::min(srcDev, dstDev));
        // Stays empty when both ends are on one device, so that device's lock is not taken twice.
        std::shared_lock<nydevrt_sim::DeviceLock> second;
        if (srcDev != dstDev) second = card.shareDevice(std::max(srcDev, dstDev));
        Block* from = nullptr;
        Block* to = nullptr;
        int rc = card.range(srcDev, src, size, &from);
        // The source span is checked first, so when both are bad the source's error is the one
        // returned.
        if (rc == NYDEVRT_SUCCESS) rc = card.range(dstDev, dst, size, &to);
        if (rc != NYDEVRT_SUCCESS) return rc;
        // memmove, because source and destination may overlap within one block.
        if (size != 0) std::memmove(to->bytes.data() + (dst - to->base), from->bytes.data() + (src - from->base), size);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_memset(uint32_t dev, uint64_t address, int32_t value, uint64_t size) {
    // The value is sign-extended for the journal, so -1 journals as 0xffffffffffffffff; only its
    // low byte is written to memory.
    return entry("nydevrt_memset", {dev, address, static_cast<uint64_t>(static_cast<int64_t>(value)), size}, 0,
                 [&](Card& card, Outs&) -> int {
                     if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
                     auto lock = card.shareDevice(dev);  // writes bytes only
                     Block* block = nullptr;
                     const int rc = card.range(dev, address, size, &block);
                     if (rc != NYDEVRT_SUCCESS) return rc;
                     if (size != 0) std::memset(block->bytes.data() + (address - block->base), value & 0xff, size);
                     return static_cast<int>(NYDEVRT_SUCCESS);
                 });
}

rtError_t nydevrt_address_device(uint64_t address, uint32_t* dev) {
    // No device lock is taken; card.deviceOf alone maps the address to its device.
    return entry("nydevrt_address_device", {address, ptr(dev)}, 1, [&](Card& card, Outs& outs) -> int {
        if (dev == nullptr) return static_cast<int>(NYDEVRT_ERR_INVALID_ARG);
        if (!card.deviceOf(address, dev)) return static_cast<int>(NYDEVRT_ERR_BAD_ADDRESS);
        outs.push_back(*dev);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

// Also run by entry for armed resets, so those resets are journalled and can be faulted like any
// call.
rtError_t nydevrt_reset_device(uint32_t dev) {
    return entry("nydevrt_reset_device", {dev}, 0, [&](Card& card, Outs&) -> int {
        if (!card.validDevice(dev)) return static_cast<int>(NYDEVRT_ERR_INVALID_DEVICE);
        auto lock = card.lockDevice(dev);
        // Blocks are released and queued runs cancelled under the exclusive lock, so no shared
        // holder sees a half-reset device.
        card.releaseDevice(dev);
        nydevrt_sim::cancelRuns(dev);
        return static_cast<int>(NYDEVRT_SUCCESS);
    });
}

rtError_t nydevrt_device_epoch(uint32_t dev, uint64_t* epoch) {
    // Neither journalled nor open to faults: a read of one counter, which
    // its callers make around allocations and before frees.
    Card& card = nydevrt_sim::card();
    // Device first, then the pointer, as the journalled entry points check them.
    if (!card.validDevice(dev)) return NYDEVRT_ERR_INVALID_DEVICE;
    if (epoch == nullptr) return NYDEVRT_ERR_INVALID_ARG;
    *epoch = card.device(dev).epoch.load(std::memory_order_acquire);
    return NYDEVRT_SUCCESS;
}

}  // extern "C"
