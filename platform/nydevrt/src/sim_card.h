// sim_card.h - state of the simulated card (internal to libnydevrt).
//
// Device memory is one 64-bit address space split into zones; every block
// belongs to one device and is backed by zero-filled host bytes. The zones
// above 4 GiB (shared DDR, model in/out) are cut into one equal slice per
// possible device, so that an address there names its device; the two zones
// below 4 GiB (stream memory, operator images) are too small to cut and are
// placed for all devices together. All state lives in one Card object: each
// device has its own reader/writer lock over its record and its blocks, so
// that devices work at the same time as real ones do, and so do the copies
// and runs of one device that only read its record; what is really shared
// (the placement below 4 GiB, the test controls) has locks of its own (see
// Card).
#pragma once

#include <nydevrt.h>
#include <nysim/nysim.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nydevrt_sim {

// ---- records the card reads (little-endian, packed) ----

constexpr uint32_t kInstructionMark = 0x26252423u;  // "#$%&"
constexpr uint32_t kArgumentMark = 0x2125242au;     // "*$%!"
constexpr uint64_t kInstructionBytes = 64;
constexpr uint64_t kArgumentHeaderBytes = 24;

// Field offsets of the 64-byte op instruction.
namespace insn {
constexpr size_t kMark = 0;
constexpr size_t kStreamId = 4;
constexpr size_t kSequenceId = 8;
constexpr size_t kContextId = 12;
constexpr size_t kTypeId = 16;
constexpr size_t kOpAddr = 20;
constexpr size_t kArgument = 28;
constexpr size_t kArgumentSize = 36;
constexpr size_t kOutputCount = 40;
constexpr size_t kFlag = 44;
constexpr size_t kTotalNum = 48;
constexpr size_t kBranchCount = 52;
constexpr size_t kBranchList = 56;
}  // namespace insn

// Field offsets of the 24-byte argument array header; 64-bit addresses follow.
namespace arg {
constexpr size_t kMark = 0;
constexpr size_t kLoopCount = 4;
constexpr size_t kBatchSize = 8;
constexpr size_t kConfigCount = 12;
constexpr size_t kInputCount = 16;
constexpr size_t kOutputCount = 20;
}  // namespace arg

// ---- address space ----

struct ZoneRange {
    uint64_t begin;
    uint64_t end;    // exclusive
    uint64_t align;  // block base alignment (power of two)
};

// Stream memory: non-zero, below 4 GiB (run calls carry 32-bit addresses).
constexpr ZoneRange kStreamZone{0x00100000ull, 0x7ff00000ull, 64};
// Operator images: below 4 GiB, 64 KiB aligned. Images are linked at
// 0x80000000, so no base may equal that (it would hide a missing relocation).
constexpr ZoneRange kOperatorZone{0x90000000ull, 0xf0000000ull, 0x10000};
// Shared DDR and model in/out: above every user-space host address.
constexpr ZoneRange kShareZone{0x0001000000000000ull, 0x0001010000000000ull, 64};
constexpr ZoneRange kModelZone{0x0002000000000000ull, 0x0002010000000000ull, 64};

constexpr uint64_t kBlockGap = 64;                     // free bytes left after each block
constexpr uint64_t kDeviceByteLimit = 8ull << 30;      // real bytes per device
constexpr uint32_t kMaxDevices = 64;
constexpr size_t kJournalLimit = 100000;
constexpr size_t kSnapshotLimit = 64;
constexpr uint64_t kSnapshotByteLimit = 256ull << 20;  // older snapshots dropped beyond this
constexpr size_t kFreedLimit = 1u << 20;               // freed addresses remembered per device
constexpr uint64_t kOperatorNameMax = 64;

const ZoneRange& zoneRange(nydevrt_zone_t zone);
// Whether the zone lies below 4 GiB and is placed for all devices together.
bool sharedZone(nydevrt_zone_t zone);
// The part of `zone` that holds the blocks of device `dev` (< kMaxDevices):
// its slice, or the whole zone for a shared zone.
ZoneRange zoneSlice(nydevrt_zone_t zone, uint32_t dev);
// The device whose slice holds `address` (false: no sliced zone holds it).
bool sliceOwner(uint64_t address, uint32_t* dev);

struct Block {
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t device = 0;
    nydevrt_zone_t zone = zone_stream;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return base + size; }
};

struct OperatorImage {
    uint64_t base = 0;
    uint64_t reserved = 0;  // bytes reserved (multiple of 64 KiB)
    bool loaded = false;
    std::vector<uint8_t> image;  // bytes last loaded
};

// A model loaded into a device's registry. Its address is a model-zone
// block holding a small descriptor: uint32 input count, uint32 output count,
// then the uint64 per-sample byte size of each input and of each output.
struct Model {
    std::string modelName;
    uint64_t address = 0;
    std::vector<uint64_t> inputBytes;
    std::vector<uint64_t> outputBytes;
};

// Pre-process DSP op records, by model name; kept as given (malformed too).
struct DspRecords {
    std::vector<uint8_t> bytes;
    uint32_t num = 0;
};

struct OutputCallback {
    nydevrt_output_func_t func = nullptr;
    void* arg = nullptr;
};

struct FreedAddress {
    nydevrt_zone_t zone;
    uint64_t serial;
};

using BlockMap = std::map<uint64_t, Block>;

// A device's reader/writer lock (a SharedMutex for std::unique_lock and
// std::shared_lock). It prefers writers: an exclusive take (an allocation, a
// free, a fork) waits for the shared holders inside, never for shared takes
// that came after it, however many threads copy and run on the device. So a
// thread never takes a device's lock shared twice (a waiting writer would
// hold up its second take).
class DeviceLock {
public:
    DeviceLock() { init(); }
    ~DeviceLock() { pthread_rwlock_destroy(&lock_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    void lock();
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared();
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

    // In a forked child, on its only thread, while the forking thread holds
    // it exclusive (see Card::lockForFork): the lock made anew, free. glibc
    // cannot unlock it there: it tells the writer by its thread id, which is
    // another in the child.
    void renew() { init(); }

private:
    void init();
    pthread_rwlock_t lock_;
};

struct Device {
    // The members below: shared to read them and to copy bytes of live
    // blocks, exclusive to change them (see Card).
    DeviceLock mutex;
    uint64_t bytesInUse = 0;
    std::map<std::string, OperatorImage> operators;
    std::map<std::string, Model> models;        // by real name
    std::map<uint32_t, uint32_t> streams;       // stream id -> balance mode
    OutputCallback callback;                    // func null: none registered
    // The device's address space: its live blocks by base, the next-fit
    // cursor per sliced zone (0: the slice's start), and the addresses it
    // freed (the newest kFreedLimit), to tell a double free.
    BlockMap blocks;
    std::array<uint64_t, 4> cursors{};
    std::unordered_map<uint64_t, FreedAddress> freed;
    std::deque<std::pair<uint64_t, uint64_t>> freedOrder;  // (address, serial)
    uint64_t freedSerial = 0;
    // The device's reset epoch: raised by every reset of the device (which
    // releases every block) under the exclusive lock, read without a lock
    // (nydevrt_device_epoch); 0 again only when the whole simulation is reset.
    std::atomic<uint64_t> epoch{0};
};

// Who runs a block: a synchronous call, or a job of a device stream.
struct RunIdentity {
    bool asynchronous = false;
    uint32_t streamId = 0;
    uint32_t dataId = 0;
    uint64_t ticket = 0;  // a job's place in its device's queue (1 = the first queued)
    uint64_t epoch = 0;   // a synchronous run: the device's epoch at its check
};

// A block as the check found it: the ops to run, or the first fault.
struct CheckedRun {
    int call = NYDEVRT_SUCCESS;    // call-level refusal (synchronous runs)
    uint32_t error = NYDEV_OK;     // first device error of the check
    uint32_t badContext = 0;       // uid field of the op it was found in (0: none readable)
    std::vector<nysim::KernelCall> ops;
};

struct KernelFault {
    uint32_t streamId, dataId, opUid, error;
};

// The whole simulated card.
//
// Locks, in the only order in which they nest:
// - the device count's (private): held to change the count, and by a fork.
// - a device's `mutex` (Device::mutex, a reader/writer lock; two at once
//   only lowest device first): that device's record and its address space
//   (blocks, cursors, freed addresses). Shared (`shareDevice`) for what only
//   reads the record: copies into and out of live blocks, fills, the run
//   check and its snapshot, the run-model kernel's reads and writes, model
//   and callback look-ups, queueing a job, a test's reads of device memory.
//   Exclusive (`lockDevice`) for what changes it: allocations and frees of
//   every zone, models, operators, streams, the callback, resets; and for a
//   test's writes into device memory (nysim::writeDevice), which may hit a
//   block that a job being checked names. Nothing of Device or Card is written
//   under the shared lock but block bytes (the caller's to keep apart, as on
//   a real card) and what has its own lock or is atomic (snapshots, job
//   queues, the bad-free count). A Block found for `dev` stays valid while
//   either lock is held. Devices share no lock on the way of a copy, a run,
//   or an allocation above 4 GiB (an address's slice names its device
//   there).
// - `low_.mutex` (private): the placement of the zones below 4 GiB: every
//   device's ranges there, by base, and the zone cursors. Taken only to
//   allocate or free a block there and to find the device of an address
//   there; never across a call that takes another lock.
// - `control`: kernels, kernel faults and DSP records (a run takes it only
//   while a kernel is installed or a kernel fault armed).
// - the snapshot lock (private).
// The bad-free count is an atomic.
// Functions marked "device lock held" need the caller to hold the lock of
// the device they name, shared or exclusive; "held exclusive", exclusive.
//
// Fork: these locks are bracketed by forks (lockForFork): a fork takes the
// count's lock, the lock of each device below the count exclusive, lowest
// device first, then the others in the order above, and lets them go after
// it on both sides (the child makes every device's lock anew), so it waits
// for the allocation, free, copy, run check or kernel step in progress, and
// a child starts with the card's state whole and no lock of it held. No
// thread holds one of them while it waits for another thread (but for
// another of these locks) or forks: a report callback and a kernel run with
// none held. The bracket is registered when the library loads, before the
// base runtime's and the media library's: a fork takes their locks first,
// and the card's, which a thread holding one of theirs may want, last.
class Card {
public:
    std::mutex control;
    // Test control (nysim::setDeviceLockHook, setDeviceLockForkHook): called
    // on a thread that has just taken a device's lock, inside it, and on a
    // forking thread that finds a device's lock held, before it waits for it.
    std::atomic<void (*)(uint32_t, bool)> lockHook{nullptr};
    std::atomic<void (*)()> forkHook{nullptr};

    Card();

    uint32_t deviceCount() const { return count_.load(std::memory_order_acquire); }
    bool validDevice(uint32_t dev) const { return dev < deviceCount(); }
    Device& device(uint32_t dev) { return *devices_[dev]; }
    // The device's lock, exclusive: to change its record or address space.
    std::unique_lock<DeviceLock> lockDevice(uint32_t dev) {
        std::unique_lock<DeviceLock> lock(devices_[dev]->mutex);
        if (auto hook = lockHook.load(std::memory_order_acquire)) hook(dev, true);
        return lock;
    }
    // The device's lock, shared: to read its record and to copy bytes of its
    // live blocks.
    std::shared_lock<DeviceLock> shareDevice(uint32_t dev) {
        std::shared_lock<DeviceLock> lock(devices_[dev]->mutex);
        if (auto hook = lockHook.load(std::memory_order_acquire)) hook(dev, false);
        return lock;
    }
    // Called with no lock held; drops removed devices' blocks.
    void setDeviceCount(uint32_t count);

    // Allocates a zero-filled block; returns an NYDEVRT_* code. Device lock
    // held exclusive.
    int allocate(uint32_t dev, nydevrt_zone_t zone, uint64_t size, uint64_t* address);
    // Frees the block starting at `address` if it is of `zone` and device
    // `dev`; otherwise classifies the error (counted as a bad free). Device
    // lock held exclusive.
    int release(uint32_t dev, nydevrt_zone_t zone, uint64_t address);
    // Drops every block, image and model of a device and raises its epoch.
    // Device lock held exclusive.
    void releaseDevice(uint32_t dev);

    // The device of the live block containing `address` (false: none).
    // Takes that device's lock shared: no device lock held.
    bool deviceOf(uint64_t address, uint32_t* dev);
    // NYDEVRT_SUCCESS and *block when [address, address + size) lies inside
    // one live block of `dev`; else BAD_ADDRESS or OUT_OF_BOUNDS. Device lock
    // held (it keeps *block alive).
    int range(uint32_t dev, uint64_t address, uint64_t size, Block** block);
    // The live block of `dev` containing `address`, or nullptr. Device lock held.
    Block* blockOf(uint32_t dev, uint64_t address);
    // Copies between host memory and [address, address + size), which must
    // lie inside one live block of `dev` (false otherwise, or for a null
    // pointer or an invalid device). Takes the device's lock, no device lock
    // held: shared to read; shared or, with `exclusive`, exclusive to write.
    bool readBytes(uint32_t dev, uint64_t address, void* out, uint64_t size);
    bool writeBytes(uint32_t dev, uint64_t address, const void* in, uint64_t size, bool exclusive);
    // The loaded operator image of `dev` containing `address`, or nullptr.
    // Device lock held.
    const OperatorImage* loadedImageAt(uint32_t dev, uint64_t address);

    // Model registry (device lock held exclusive): the address of the model
    // (0 on failure); a real name already loaded on `dev` answers its address
    // and adds nothing.
    uint64_t loadModel(uint32_t dev, const std::string& realName, const std::string& modelName,
                       const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes);
    bool unloadModel(uint32_t dev, const std::string& realName);
    // The model of `dev` whose address is `address`, or nullptr. Device lock
    // held.
    const Model* modelAt(uint32_t dev, uint64_t address);
    std::map<std::string, DspRecords> dspRecords;  // by model name; `control` held

    // No device lock held: takes each device's lock, shared, in turn.
    nysim::ZoneCounts liveBlocks(bool allDevices, uint32_t dev);
    uint64_t badFrees() const { return badFrees_.load(std::memory_order_relaxed); }

    // Checks the instruction block at `address` as the device does before
    // running it, and takes the run's snapshot. Jobs also need every op's
    // stream id to be theirs and the END mask on the last op only. Device
    // lock held (the snapshot store has its own lock).
    CheckedRun checkRun(uint32_t dev, uint64_t address, const RunIdentity& who);

    // Asynchronous-run state; see sim_device.cpp. `control` held; `custom`
    // is set (under `control`) while either list is not empty.
    std::map<uint32_t, nysim::Kernel> kernels;  // installed kernels by type id
    std::vector<KernelFault> kernelFaults;
    std::atomic<bool> custom{false};
    void noteCustom() { custom.store(!kernels.empty() || !kernelFaults.empty(), std::memory_order_release); }
    std::atomic<bool> eager{false};
    // nysim::failNextThreadStart armed: the next device thread cannot be made.
    std::atomic<bool> failThreadStart{false};

    void setSnapshotsEnabled(bool enabled) { snapshotsEnabled_.store(enabled, std::memory_order_relaxed); }
    std::vector<nysim::RunSnapshot> snapshots() const;
    void clearSnapshots();

    // Device threads drained; takes every lock itself.
    void resetAll();

    // The fork bracket, on the forking thread: before the fork, every lock of
    // the card taken; after it, let go in the parent, and in the child (its
    // only thread) let go, the device locks made anew.
    void lockForFork();
    void unlockAfterFork(bool inChild);

private:
    struct Range {
        uint64_t base, size;
        uint32_t device;
        uint64_t end() const { return base + size; }
    };
    using RangeMap = std::map<uint64_t, Range>;
    struct LowSpace {
        std::mutex mutex;
        RangeMap ranges;                    // by base: stream and operator blocks of every device
        std::array<uint64_t, 4> cursors{};  // next-fit cursor per zone (0: the zone's start)
    };
    template <class Map>
    static bool place(const Map& blocks, const ZoneRange& zone, uint64_t start, uint64_t size, uint64_t* base);
    static void remember(Device& device, const Block& block);
    // The block's device lock held exclusive.
    BlockMap::node_type eraseBlock(Device& device, BlockMap::iterator it);
    static Block* containing(const Device& device, uint64_t address);  // device lock held
    void checkBlock(uint32_t dev, uint64_t address, const Block& block, const RunIdentity& who, CheckedRun* out,
                    nysim::RunSnapshot* snap);
    void addSnapshot(nysim::RunSnapshot&& snap);
    void snapshotBlock(nysim::RunSnapshot* snap, uint64_t address);

    std::array<std::unique_ptr<Device>, kMaxDevices> devices_;
    // The device count; changed (and the removed devices cleared) under
    // countMutex_, which a fork holds: it takes the locks of the devices
    // below the count (forkLocked_ of them, for the handlers after it).
    std::atomic<uint32_t> count_{0};
    std::mutex countMutex_;
    uint32_t forkLocked_ = 0;
    std::atomic<uint64_t> badFrees_{0};
    LowSpace low_;

    mutable std::mutex snapMutex_;
    std::atomic<bool> snapshotsEnabled_{true};
    std::deque<nysim::RunSnapshot> snapshots_;
    uint64_t snapshotBytes_ = 0;
};

Card& card();

// ---- device threads (sim_device.cpp) ----

// Runs a block synchronously on the calling thread (no lock of the card held).
int runSync(uint32_t dev, uint64_t address, uint32_t timeoutMs, uint32_t* deviceError);
// Queues a job on the device thread (device lock held, shared or exclusive,
// by the caller; the queue has its own lock); *ticket
// identifies it for waitJob. NYDEVRT_ERR_BUSY when the queue is full;
// NYDEVRT_ERR_NO_MEMORY when the device's thread is not running and cannot
// be made (nothing queued: the next call tries again). The thread is woken
// by wakeDevice, called once the device lock is released.
int submitJob(uint32_t dev, uint32_t streamId, uint32_t dataId, uint32_t streamAddr, uint64_t* ticket);
void wakeDevice(uint32_t dev);
// Eager mode: waits (no lock held) until the job has finished; at once on a
// device thread.
void waitJob(uint32_t dev, uint64_t ticket);
// A reset of the device (its lock held exclusive, its epoch raised): every
// job queued or running is cancelled (reported failed, naming no op) and a
// synchronous run in progress ends cancelled, each at its next op or report.
void cancelRuns(uint32_t dev);
// Drains the device threads of devices >= firstDevice (see nysim::reset) and
// clears their modes. At exit, a call from a device thread skips that one,
// and a thread that does not stop within 2 s (held in a report callback) is
// left running: the process ends with its own status.
void stopDeviceThreads(uint32_t firstDevice, bool atExit = false);
// The built-in run-model kernel.
uint32_t runModelKernel(const nysim::KernelCall& call);
// Device count from NYSIM_DEVICES (1..64), else 1.
uint32_t defaultDeviceCount();
// Whether the call journal and run snapshots are kept before the first
// test-control call switches them on: only with NYSIM_RECORD=1.
bool recordingByDefault();

// Little-endian field access of host copies of device records.
uint32_t load32(const uint8_t* p);
uint64_t load64(const uint8_t* p);

}  // namespace nydevrt_sim
