// sim_card.cpp - memory, operator images and instruction checks of the
// simulated card.
#include "sim_card.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>

namespace nydevrt_sim {

namespace {

// `align` must be a power of two. For example, alignUp(5000, 4096) gives 8192.
uint64_t alignUp(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

// Counts only payload bytes: instructions, argument copies and block copies. `addSnapshot` uses
// this total for its byte cap.
uint64_t snapshotSize(const nysim::RunSnapshot& snap) {
    uint64_t bytes = snap.instructions.size();
    for (const auto& a : snap.arguments) bytes += a.size();
    for (const auto& b : snap.blocks) bytes += b.second.size();
    return bytes;
}

}  // namespace

// Reads little-endian one byte at a time, so it works on any host and at unaligned addresses.
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t load64(const uint8_t* p) { return static_cast<uint64_t>(load32(p)) | static_cast<uint64_t>(load32(p + 4)) << 32; }

// `zone_stream` and any value not listed both map to the stream zone.
const ZoneRange& zoneRange(nydevrt_zone_t zone) {
    switch (zone) {
        case zone_model: return kModelZone;
        case zone_operator: return kOperatorZone;
        case zone_share: return kShareZone;
        case zone_stream: break;
    }
    return kStreamZone;
}

namespace {

// The zones above 4 GiB, each cut into kMaxDevices equal slices (whole
// alignment units).
constexpr nydevrt_zone_t kSlicedZones[] = {zone_share, zone_model};

// Rounds down to whole alignment units, so a tail past the last slice can stay unowned. For
// example, width 1000, 3 devices and align 64 give 1000/3=333, then 320; the slices end at 960,
// leaving 960..1000 to no device.
uint64_t sliceWidth(const ZoneRange& range) {
    return (range.end - range.begin) / kMaxDevices / range.align * range.align;
}

}  // namespace

// The stream and operator zones are not sliced. Every device places blocks there against the one
// table `low_.ranges`.
bool sharedZone(nydevrt_zone_t zone) { return zone == zone_stream || zone == zone_operator; }

// Device `dev` gets [begin + width*dev, begin + width*(dev+1)). Shared zones return the whole
// range.
ZoneRange zoneSlice(nydevrt_zone_t zone, uint32_t dev) {
    const ZoneRange& range = zoneRange(zone);
    if (sharedZone(zone)) return range;
    const uint64_t width = sliceWidth(range);
    const uint64_t begin = range.begin + width * dev;
    return ZoneRange{begin, begin + width, range.align};
}

// Only checks the share and model zones, so any other address returns false. In the `sliceWidth`
// example, address begin+980 gives index 3, which is not below 3 devices, so the result is false.
bool sliceOwner(uint64_t address, uint32_t* dev) {
    for (nydevrt_zone_t zone : kSlicedZones) {
        const ZoneRange& range = zoneRange(zone);
        if (address < range.begin || address >= range.end) continue;
        const uint64_t index = (address - range.begin) / sliceWidth(range);
        if (index >= kMaxDevices) return false;  // the rest past the last slice
        *dev = static_cast<uint32_t>(index);
        return true;
    }
    return false;
}

// The variable must be a whole decimal number from 1 to kMaxDevices. Anything else, such as "0" or
// "2x", falls back to 1.
uint32_t defaultDeviceCount() {
    const char* text = std::getenv("NYSIM_DEVICES");
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == nullptr || *end != '\0' || value < 1 || value > kMaxDevices) return 1;
    return static_cast<uint32_t>(value);
}

// Only the exact string "1" turns recording on.
bool recordingByDefault() {
    const char* text = std::getenv("NYSIM_RECORD");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

// ---- device locks ----

void DeviceLock::init() {
    // Makes the lock writer-preferring, so a waiting exclusive locker holds off new readers. The
    // process aborts if the lock cannot be set up.
    pthread_rwlockattr_t attributes;
    if (pthread_rwlockattr_init(&attributes) != 0) std::abort();
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (rc != 0) std::abort();
}

void DeviceLock::lock() {
    const int rc = pthread_rwlock_wrlock(&lock_);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "device lock");
}

// Loops while the reader count is full, instead of failing the call. Any other error throws.
void DeviceLock::lock_shared() {
    int rc = 0;
    // EAGAIN: as many readers inside as the lock counts; one will leave.
    while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "device lock");
}

namespace {

// The card, once made; the fork bracket's.
std::atomic<Card*> gMade{nullptr};
// The card whose locks the forking thread took in the prepare handler (none
// while no card was made), for the handlers after the fork on that thread.
thread_local Card* tlsForkLocked = nullptr;

// Runs as the fork prepare handler. It remembers in a thread-local which card it locked, so the
// parent and child handlers on the same thread unlock exactly that card. If no card was made yet,
// both handlers do nothing.
void lockCardForFork() {
    Card* const made = gMade.load(std::memory_order_acquire);
    if (made != nullptr) made->lockForFork();
    tlsForkLocked = made;
}

// Clears the thread-local first, so a later fork starts from the state the prepare handler sets.
void unlockCardAfterFork(bool inChild) {
    Card* const locked = tlsForkLocked;
    tlsForkLocked = nullptr;
    if (locked != nullptr) locked->unlockAfterFork(inChild);
}

void unlockCardInParent() { unlockCardAfterFork(false); }
void unlockCardInChild() { unlockCardAfterFork(true); }

// Registered when the library loads, before any library that uses the card
// registers its own (see Card).
const bool kCardBracketed = [] {
    // Registration failure aborts the process. Without these handlers, a fork could copy card
    // locks held by other threads.
    if (pthread_atfork(&lockCardForFork, &unlockCardInParent, &unlockCardInChild) != 0) std::abort();
    return true;
}();

}  // namespace

// The lambda runs once. The release store lets the fork prepare handler's acquire load see a fully
// built card.
Card& card() {
    // Never destroyed: other libraries may still call in while statics go away.
    static Card* instance = [] {
        auto* made = new Card();
        gMade.store(made, std::memory_order_release);
        return made;
    }();
    return *instance;
}

// Takes the count mutex first, so the device count cannot change during the fork. Then it takes
// each counted device lock, the low-zone mutex, the control mutex and the snapshot mutex, and
// `unlockAfterFork` releases them in reverse. For each busy device, the fork hook, if one is set,
// runs once before the blocking lock.
void Card::lockForFork() {
    countMutex_.lock();
    forkLocked_ = deviceCount();
    for (uint32_t dev = 0; dev < forkLocked_; ++dev) {
        DeviceLock& lock = devices_[dev]->mutex;
        if (lock.try_lock()) continue;
        if (auto hook = forkHook.load(std::memory_order_acquire)) hook();
        lock.lock();
    }
    low_.mutex.lock();
    control.lock();
    snapMutex_.lock();
}

// Unlocks in the reverse of the order `lockForFork` locked.
void Card::unlockAfterFork(bool inChild) {
    snapMutex_.unlock();
    control.unlock();
    low_.mutex.unlock();
    // In the child, the device locks are renewed instead of unlocked.
    if (inChild) {
        // Every device's, the removed ones' too: a call that found its
        // device valid just before a removal may hold one.
        for (auto& device : devices_) device->mutex.renew();
    } else {
        // Counts down from forkLocked_-1 to 0, unlocking only the devices that `lockForFork` took.
        for (uint32_t dev = forkLocked_; dev-- > 0;) devices_[dev]->mutex.unlock();
    }
    countMutex_.unlock();
}

// Builds all kMaxDevices devices up front, so a device pointer stays valid when the count changes.
Card::Card() {
    for (auto& device : devices_) device = std::make_unique<Device>();
    count_.store(defaultDeviceCount(), std::memory_order_release);
    // A process that never resets the card keeps no run snapshots.
    snapshotsEnabled_.store(recordingByDefault(), std::memory_order_relaxed);
}

namespace {

// Resets every per-device table, cursor and counter. It does not touch the epoch, the device lock
// or `low_.ranges`, so callers drop shared ranges first through `releaseDevice`.
void clearDevice(Device& device) {
    device.blocks.clear();
    device.cursors.fill(0);
    device.freed.clear();
    device.freedOrder.clear();
    device.freedSerial = 0;
    device.bytesInUse = 0;
    device.operators.clear();
    device.models.clear();
    device.streams.clear();
    device.callback = OutputCallback{};
}

}  // namespace

// Example, going from 4 to 2: the count becomes 2 first, then devices 3 and 2 are released and
// cleared under their exclusive locks. Growing from 2 to 4 only stores the new count.
void Card::setDeviceCount(uint32_t count) {
    std::lock_guard<std::mutex> counting(countMutex_);
    const uint32_t old = deviceCount();
    // Shrink first, so that no call reaches a removed device while it is
    // being cleared; a device added later starts clear.
    if (count < old) count_.store(count, std::memory_order_release);
    for (uint32_t dev = count; dev < old; ++dev) {
        auto lock = lockDevice(dev);
        releaseDevice(dev);
        clearDevice(*devices_[dev]);
    }
    if (count > old) count_.store(count, std::memory_order_release);
}

// ---- memory ----

template <class Map>
bool Card::place(const Map& blocks, const ZoneRange& zone, uint64_t start, uint64_t size, uint64_t* base) {
    // Finds the first gap from `start` that holds `size` with kBlockGap on both sides. Example
    // with align 16 and gap 0x10: a block at 0x100..0x120 and start 0x110 move the candidate to
    // 0x130. From there, each block that overlaps [cand, cand+size+gap) pushes it again.
    uint64_t cand = alignUp(start < zone.begin ? zone.begin : start, zone.align);
    auto it = blocks.lower_bound(cand);
    if (it != blocks.begin()) {
        const auto& prev = std::prev(it)->second;
        if (prev.end() + kBlockGap > cand) cand = alignUp(prev.end() + kBlockGap, zone.align);
    }
    for (;;) {
        // The second test is written as a subtraction so that cand+size cannot overflow.
        if (cand >= zone.end || zone.end - cand < size) return false;
        if (it == blocks.end() || it->first >= cand + size + kBlockGap) break;
        cand = alignUp(it->second.end() + kBlockGap, zone.align);
        ++it;
    }
    *base = cand;
    return true;
}

// A size of 0 is an invalid argument. A size larger than the zone, the device's remaining byte
// budget or its slice is out of memory.
int Card::allocate(uint32_t dev, nydevrt_zone_t zone, uint64_t size, uint64_t* address) {
    const ZoneRange& range = zoneRange(zone);
    const ZoneRange slice = zoneSlice(zone, dev);
    Device& device = *devices_[dev];
    if (size == 0) return NYDEVRT_ERR_INVALID_ARG;
    if (size > range.end - range.begin || size > kDeviceByteLimit - device.bytesInUse) return NYDEVRT_ERR_NO_MEMORY;
    if (size > slice.end - slice.begin) return NYDEVRT_ERR_NO_MEMORY;
    // The block and its bytes are made before the shared placement is
    // locked: other devices go on meanwhile.
    BlockMap::node_type node;
    RangeMap::node_type placed;
    // Any bad_alloc here becomes NYDEVRT_ERR_NO_MEMORY before any table is changed. Inserting an
    // extracted node later needs no allocation.
    try {
        Block block;
        block.size = size;
        block.device = dev;
        block.zone = zone;
        block.bytes.assign(size, 0);
        BlockMap staging;
        staging.emplace(0, std::move(block));
        node = staging.extract(staging.begin());
        if (sharedZone(zone)) {
            RangeMap rangeStaging;
            rangeStaging.emplace(0, Range{0, size, dev});
            placed = rangeStaging.extract(rangeStaging.begin());
        }
    } catch (const std::bad_alloc&) {
        return NYDEVRT_ERR_NO_MEMORY;
    }
    // The modulo keeps any zone value inside the cursor array.
    const size_t zoneIndex = static_cast<size_t>(zone) % device.cursors.size();
    uint64_t base = 0;
    // Next fit with wrap-around: a freed address is not handed out again
    // until the zone (or the device's slice of it) has been gone through once.
    if (sharedZone(zone)) {
        std::lock_guard<std::mutex> lock(low_.mutex);
        uint64_t& cursor = low_.cursors[zoneIndex];
        // The second search restarts at the slice's start, which gives the wrap-around.
        if (!place(low_.ranges, slice, cursor, size, &base) && !place(low_.ranges, slice, slice.begin, size, &base)) {
            return NYDEVRT_ERR_NO_MEMORY;
        }
        placed.key() = base;
        placed.mapped().base = base;
        low_.ranges.insert(std::move(placed));
        cursor = base + size + kBlockGap;
    } else {
        uint64_t& cursor = device.cursors[zoneIndex];
        if (!place(device.blocks, slice, cursor, size, &base) && !place(device.blocks, slice, slice.begin, size, &base)) {
            return NYDEVRT_ERR_NO_MEMORY;
        }
        cursor = base + size + kBlockGap;
    }
    node.key() = base;
    node.mapped().base = base;
    // The address is live again, so a later free of it is no longer reported as a double free.
    device.blocks.insert(std::move(node));
    device.freed.erase(base);
    *address = base;
    device.bytesInUse += size;
    return NYDEVRT_SUCCESS;
}

// Records the freed base with a fresh serial and trims the FIFO to kFreedLimit entries. Example: A
// is freed with serial 5, reused, then freed with serial 9. When (A,5) ages out, freed[A] holds 9,
// so it stays.
void Card::remember(Device& device, const Block& block) {
    const uint64_t serial = ++device.freedSerial;
    device.freed[block.base] = FreedAddress{block.zone, serial};
    device.freedOrder.emplace_back(block.base, serial);
    while (device.freedOrder.size() > kFreedLimit) {
        const auto oldest = device.freedOrder.front();
        device.freedOrder.pop_front();
        auto it = device.freed.find(oldest.first);
        if (it != device.freed.end() && it->second.serial == oldest.second) device.freed.erase(it);
    }
}

// Updates the byte count and the freed list, and drops any shared range under the low-zone mutex.
// The caller gets back the extracted node; the block's bytes go with it.
BlockMap::node_type Card::eraseBlock(Device& device, BlockMap::iterator it) {
    Block& block = it->second;
    device.bytesInUse -= block.size;
    remember(device, block);
    if (sharedZone(block.zone)) {
        // Declared before the guard, so the node is destroyed after the mutex is released.
        RangeMap::node_type range;  // freed once the lock is released
        std::lock_guard<std::mutex> lock(low_.mutex);
        range = low_.ranges.extract(block.base);
    }
    return device.blocks.extract(it);
}

// Freeing a loaded model's block is refused and counted as a bad free. A block of another zone is
// reported as the wrong zone. A remembered address counts as a double free unless another device
// now holds a shared range there. Every failure is counted in badFrees_, except that a stream free
// inside a loaded operator image always returns success.
int Card::release(uint32_t dev, nydevrt_zone_t zone, uint64_t address) {
    if (address == 0) return NYDEVRT_ERR_INVALID_ARG;  // a null free names no block
    Device& device = *devices_[dev];
    // Operator entries are released with the stream free; the image itself
    // stays until the device is reset.
    const bool operatorEntry = zone == zone_stream && loadedImageAt(dev, address) != nullptr;
    const bool loadedModel = zone == zone_model && modelAt(dev, address) != nullptr;
    int rc = NYDEVRT_ERR_BAD_ADDRESS;
    auto it = device.blocks.find(address);
    if (it != device.blocks.end()) {
        if (it->second.zone == zone && loadedModel) {
            badFrees_.fetch_add(1, std::memory_order_relaxed);  // a loaded model's block belongs to the model registry
            return NYDEVRT_ERR_BAD_ADDRESS;
        }
        if (it->second.zone == zone) {
            eraseBlock(device, it);
            return NYDEVRT_SUCCESS;
        }
        rc = NYDEVRT_ERR_WRONG_ZONE;
    } else if (device.freed.count(address) != 0) {
        // A double free, unless the address went to another device since
        // (a block of another device starting there: a bad address).
        bool othersBlock = false;
        if (sharedZone(device.freed.at(address).zone)) {
            std::lock_guard<std::mutex> lock(low_.mutex);
            othersBlock = low_.ranges.count(address) != 0;
        }
        if (!othersBlock) rc = NYDEVRT_ERR_DOUBLE_FREE;
    }
    if (operatorEntry) return NYDEVRT_SUCCESS;
    badFrees_.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

// Bumps the epoch, then erases each block one by one, so shared ranges are dropped and the
// addresses are remembered as freed. The caller holds the device's exclusive lock.
void Card::releaseDevice(uint32_t dev) {
    Device& device = *devices_[dev];
    device.epoch.fetch_add(1, std::memory_order_acq_rel);
    while (!device.blocks.empty()) eraseBlock(device, device.blocks.begin());
    device.operators.clear();
    device.models.clear();
    device.bytesInUse = 0;
}

// The block just before upper_bound is the only one that can contain the address.
Block* Card::containing(const Device& device, uint64_t address) {
    auto it = device.blocks.upper_bound(address);
    if (it == device.blocks.begin()) return nullptr;
    const Block& block = std::prev(it)->second;
    return address < block.end() ? const_cast<Block*>(&block) : nullptr;
}

// Below 4 GiB it looks in the shared ranges under the low-zone mutex. Above that, slice arithmetic
// picks the owner, and a live block on that device under its shared lock confirms it. An address
// in a gap returns false.
bool Card::deviceOf(uint64_t address, uint32_t* dev) {
    uint32_t owner = 0;
    if (address < (1ull << 32)) {
        std::lock_guard<std::mutex> lock(low_.mutex);
        auto it = low_.ranges.upper_bound(address);
        if (it == low_.ranges.begin()) return false;
        const Range& range = std::prev(it)->second;
        if (address >= range.end()) return false;
        *dev = range.device;
        return true;
    }
    if (!sliceOwner(address, &owner) || !validDevice(owner)) return false;
    auto lock = shareDevice(owner);
    if (containing(*devices_[owner], address) == nullptr) return false;
    *dev = owner;
    return true;
}

Block* Card::blockOf(uint32_t dev, uint64_t address) { return containing(*devices_[dev], address); }

// The size is measured from `address`, not from the block base. Example: a block at 0x1000 of size
// 0x100, address 0x10F0 and size 0x20 leave room 0x10, which is out of bounds.
int Card::range(uint32_t dev, uint64_t address, uint64_t size, Block** block) {
    Block* found = blockOf(dev, address);
    if (found == nullptr) return NYDEVRT_ERR_BAD_ADDRESS;
    if (size > found->end() - address) return NYDEVRT_ERR_OUT_OF_BOUNDS;
    *block = found;
    return NYDEVRT_SUCCESS;
}

// Even with size 0, the address must lie in a live block.
bool Card::readBytes(uint32_t dev, uint64_t address, void* out, uint64_t size) {
    if (out == nullptr || !validDevice(dev)) return false;
    auto lock = shareDevice(dev);
    Block* block = nullptr;
    if (range(dev, address, size, &block) != NYDEVRT_SUCCESS) return false;
    if (size != 0) std::memcpy(out, block->bytes.data() + (address - block->base), size);
    return true;
}

// Exactly one of the two locks gets to own the device lock; the other stays empty.
bool Card::writeBytes(uint32_t dev, uint64_t address, const void* in, uint64_t size, bool exclusive) {
    if (in == nullptr || !validDevice(dev)) return false;
    std::shared_lock<DeviceLock> shared;
    std::unique_lock<DeviceLock> sole;
    if (exclusive) {
        sole = lockDevice(dev);
    } else {
        shared = shareDevice(dev);
    }
    Block* block = nullptr;
    if (range(dev, address, size, &block) != NYDEVRT_SUCCESS) return false;
    if (size != 0) std::memcpy(block->bytes.data() + (address - block->base), in, size);
    return true;
}

// A linear scan over the device's operator images; only loaded images count. The test is written
// as a subtraction to avoid overflowing base + reserved.
const OperatorImage* Card::loadedImageAt(uint32_t dev, uint64_t address) {
    if (!validDevice(dev)) return nullptr;
    for (const auto& entry : devices_[dev]->operators) {
        const OperatorImage& image = entry.second;
        if (image.loaded && address >= image.base && address - image.base < image.reserved) return &image;
    }
    return nullptr;
}

// ---- models ----

uint64_t Card::loadModel(uint32_t dev, const std::string& realName, const std::string& modelName,
                         const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes) {
    // An already loaded realName returns its address without comparing modelName or the sizes. A 0
    // return means failure.
    if (!validDevice(dev) || realName.empty() || inputBytes.empty() || outputBytes.empty()) return 0;
    auto& models = devices_[dev]->models;
    auto found = models.find(realName);
    if (found != models.end()) return found->second.address;
    constexpr size_t kMaxTensors = 4096;
    if (inputBytes.size() > kMaxTensors || outputBytes.size() > kMaxTensors) return 0;
    for (uint64_t bytes : inputBytes) {
        if (bytes == 0 || bytes > kDeviceByteLimit) return 0;
    }
    for (uint64_t bytes : outputBytes) {
        if (bytes == 0 || bytes > kDeviceByteLimit) return 0;
    }
    // Two 32-bit counts, then one little-endian 64-bit size per tensor, inputs first. Example: 2
    // inputs and 1 output give 8 + 24 = 32 bytes.
    const uint64_t size = 8 + 8 * (inputBytes.size() + outputBytes.size());
    uint64_t address = 0;
    if (allocate(dev, zone_model, size, &address) != NYDEVRT_SUCCESS) return 0;
    // `allocate` has just inserted a block at `address` under the caller's lock, so the lookup
    // finds it.
    Block& block = *blockOf(dev, address);
    auto store32 = [&block](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) block.bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    store32(0, static_cast<uint32_t>(inputBytes.size()));
    store32(4, static_cast<uint32_t>(outputBytes.size()));
    size_t at = 8;
    for (const auto* list : {&inputBytes, &outputBytes}) {
        for (uint64_t bytes : *list) {
            store32(at, static_cast<uint32_t>(bytes));
            store32(at + 4, static_cast<uint32_t>(bytes >> 32));
            at += 8;
        }
    }
    Model model;
    model.modelName = modelName;
    model.address = address;
    model.inputBytes = inputBytes;
    model.outputBytes = outputBytes;
    models.emplace(realName, std::move(model));
    return address;
}

// Erases the model's block directly, past `release`'s refusal. The registry entry is removed even
// if the block is gone.
bool Card::unloadModel(uint32_t dev, const std::string& realName) {
    if (!validDevice(dev)) return false;
    auto& models = devices_[dev]->models;
    auto found = models.find(realName);
    if (found == models.end()) return false;
    Device& device = *devices_[dev];
    auto block = device.blocks.find(found->second.address);
    if (block != device.blocks.end()) eraseBlock(device, block);
    models.erase(found);
    return true;
}

const Model* Card::modelAt(uint32_t dev, uint64_t address) {
    if (!validDevice(dev) || address == 0) return nullptr;
    for (const auto& entry : devices_[dev]->models) {
        if (entry.second.address == address) return &entry.second;
    }
    return nullptr;
}

// Locks one device at a time, so the totals across devices do not come from a single moment. It
// walks all kMaxDevices devices, not just the counted ones.
nysim::ZoneCounts Card::liveBlocks(bool allDevices, uint32_t dev) {
    nysim::ZoneCounts counts;
    for (uint32_t d = 0; d < kMaxDevices; ++d) {
        if (!allDevices && d != dev) continue;
        auto lock = shareDevice(d);
        for (const auto& entry : devices_[d]->blocks) {
            switch (entry.second.zone) {
                case zone_stream: ++counts.stream; break;
                case zone_share: ++counts.share; break;
                case zone_model: ++counts.model; break;
                case zone_operator: ++counts.operatorImages; break;
            }
        }
    }
    return counts;
}

// Clears every device whatever the count, and resets their epochs to 0. Unlike the constructor, it
// turns snapshots on unconditionally. The device count comes back from the environment.
void Card::resetAll() {
    std::lock_guard<std::mutex> counting(countMutex_);
    for (auto& device : devices_) {
        std::lock_guard<DeviceLock> lock(device->mutex);
        clearDevice(*device);
        device->epoch.store(0, std::memory_order_release);
    }
    badFrees_.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(low_.mutex);
        low_.ranges.clear();
        low_.cursors.fill(0);
    }
    {
        std::lock_guard<std::mutex> lock(control);
        dspRecords.clear();
        kernels.clear();
        kernelFaults.clear();
        noteCustom();
    }
    eager.store(false);
    failThreadStart.store(false);
    snapshotsEnabled_.store(true);
    clearSnapshots();
    count_.store(defaultDeviceCount(), std::memory_order_release);
}

// ---- runs ----

void Card::snapshotBlock(nysim::RunSnapshot* snap, uint64_t address) {
    // Copies from `address` to the block's end, not the whole block. The first copy of an address
    // is the one kept, and an address outside any live block is skipped.
    if (snap == nullptr || address == 0 || snap->blocks.count(address) != 0) return;
    const Block* block = blockOf(snap->device, address);
    if (block == nullptr) return;
    const uint8_t* from = block->bytes.data() + (address - block->base);
    snap->blocks.emplace(address, std::vector<uint8_t>(from, block->bytes.data() + block->size));
}

// The device-side check of an instruction block. Every record and every
// address a record names must be well formed and live on `dev`. The first
// fault and the uid field of its op go to `out`; without a fault `out->ops`
// holds every op.
void Card::checkBlock(uint32_t dev, uint64_t address, const Block& block, const RunIdentity& who, CheckedRun* out,
                      nysim::RunSnapshot* snap) {
    // `room` is the number of bytes from `address` to the block's end. If it holds less than one
    // instruction, the snapshot gets those bytes and no context is reported.
    const uint64_t room = block.end() - address;
    const uint8_t* first = block.bytes.data() + (address - block.base);
    if (room < kInstructionBytes) {
        if (snap) snap->instructions.assign(first, first + room);
        out->error = NYDEV_ERR_BAD_INSTRUCTION;
        return;
    }
    const uint32_t total = load32(first + insn::kTotalNum);
    // Example: room 100 with 32-byte instructions allows a total of 1 to 3. A count that does not
    // fit snapshots just the first instruction.
    const bool countFits = total >= 1 && total <= room / kInstructionBytes;
    if (snap) snap->instructions.assign(first, first + (countFits ? total : 1) * kInstructionBytes);
    if (load32(first + insn::kMark) != kInstructionMark || !countFits) {
        out->error = NYDEV_ERR_BAD_INSTRUCTION;
        out->badContext = load32(first + insn::kContextId);
        return;
    }

    uint32_t context = 0;
    // Keeps only the first fault, with the context of the instruction being checked at that
    // moment.
    auto fail = [out, &context](uint32_t code) {
        if (out->error == NYDEV_OK) {
            out->error = code;
            out->badContext = context;
        }
    };
    out->ops.reserve(total);
    // After a fault, the loop goes on only to fill the snapshot; a bad mark still stops it.
    for (uint32_t i = 0; i < total && (out->error == NYDEV_OK || snap != nullptr); ++i) {
        const uint8_t* in = first + static_cast<uint64_t>(i) * kInstructionBytes;
        context = load32(in + insn::kContextId);
        if (load32(in + insn::kMark) != kInstructionMark || load32(in + insn::kTotalNum) != total) {
            fail(NYDEV_ERR_BAD_INSTRUCTION);
            break;
        }
        // For a job, each instruction must name the job's stream, and only the last may carry the
        // end mask.
        if (who.asynchronous) {
            const bool last = i + 1 == total;
            const bool marked = (context & NYDEVRT_END_MASK) != 0;
            if (load32(in + insn::kStreamId) != who.streamId || marked != last) fail(NYDEV_ERR_BAD_INSTRUCTION);
        }
        nysim::KernelCall op;
        op.device = dev;
        op.streamId = load32(in + insn::kStreamId);
        op.dataId = who.dataId;
        op.contextId = context;
        op.typeId = load32(in + insn::kTypeId);
        op.flag = load32(in + insn::kFlag);

        // Argument array: header, then loop x config record addresses and
        // loop x batch x (input + output) buffer addresses.
        const uint64_t argAddr = load64(in + insn::kArgument);
        Block* argBlock = nullptr;
        int rc = range(dev, argAddr, kArgumentHeaderBytes, &argBlock);
        if (rc != NYDEVRT_SUCCESS) {
            fail(rc == NYDEVRT_ERR_OUT_OF_BOUNDS ? NYDEV_ERR_BAD_ARGUMENT : NYDEV_ERR_BAD_ADDRESS);
            // An empty entry keeps the argument copies one-to-one with the instructions.
            if (snap) snap->arguments.emplace_back();
            snapshotBlock(snap, argAddr);
            continue;
        }
        snapshotBlock(snap, argAddr);
        const uint8_t* hdr = argBlock->bytes.data() + (argAddr - argBlock->base);
        // The number of 8-byte address words that fit after the header within this block.
        const uint64_t maxWords = (argBlock->end() - argAddr - kArgumentHeaderBytes) / 8;
        op.loopCount = load32(hdr + arg::kLoopCount);
        op.batchSize = load32(hdr + arg::kBatchSize);
        op.configCount = load32(hdr + arg::kConfigCount);
        op.inputCount = load32(hdr + arg::kInputCount);
        op.outputCount = load32(hdr + arg::kOutputCount);
        const uint64_t loops = op.loopCount;
        const uint64_t perLoopIo = static_cast<uint64_t>(op.inputCount) + op.outputCount;
        const uint64_t configs = loops * op.configCount;        // < 2^64
        const uint64_t runs = loops * op.batchSize;             // < 2^64
        bool headerOk = load32(hdr + arg::kMark) == kArgumentMark && loops >= 1 && op.batchSize >= 1;
        uint64_t count = 0;
        // Divides instead of multiplying, so the product cannot overflow. Example: maxWords 100
        // and runs 6 with perLoopIo 10 gives 60 buffers. With configs 60, that exceeds the
        // remaining 40, so the header fails.
        if (headerOk && perLoopIo != 0 && runs > maxWords / perLoopIo) headerOk = false;
        if (headerOk) {
            const uint64_t buffers = runs * perLoopIo;  // <= maxWords
            headerOk = configs <= maxWords - buffers;
            count = configs + buffers;
        }
        if (snap) {
            const uint64_t bytes = headerOk ? kArgumentHeaderBytes + 8 * count : kArgumentHeaderBytes;
            snap->arguments.emplace_back(hdr, hdr + bytes);
        }
        if (!headerOk) {
            fail(NYDEV_ERR_BAD_ARGUMENT);
            continue;
        }
        op.entries.resize(count);
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t named = load64(hdr + kArgumentHeaderBytes + 8 * k);
            op.entries[k] = named;
            // A zero entry is allowed only in the config part.
            if (named == 0 && k < configs) continue;  // a record the op had no data for
            Block* target = nullptr;
            // Each address is checked only for its first byte lying in a live block on `dev`.
            if (named == 0 || range(dev, named, 1, &target) != NYDEVRT_SUCCESS) {
                fail(NYDEV_ERR_BAD_ADDRESS);
                if (snap == nullptr) break;
                continue;
            }
            snapshotBlock(snap, named);
        }

        const uint64_t opAddr = load64(in + insn::kOpAddr);
        if (opAddr != 0) {
            // A nonzero operator address must fall inside a loaded operator image.
            if (loadedImageAt(dev, opAddr) == nullptr) fail(NYDEV_ERR_BAD_OPERATOR);
            snapshotBlock(snap, opAddr);
        }

        const uint64_t branches = load32(in + insn::kBranchCount);
        if (branches != 0) {
            const uint64_t list = load64(in + insn::kBranchList);
            Block* listBlock = nullptr;
            // The whole branch list, 8 bytes per branch, must fit inside one block.
            rc = range(dev, list, 8 * branches, &listBlock);
            if (rc != NYDEVRT_SUCCESS) fail(rc == NYDEVRT_ERR_OUT_OF_BOUNDS ? NYDEV_ERR_BAD_INSTRUCTION : NYDEV_ERR_BAD_ADDRESS);
            snapshotBlock(snap, list);
        }
        if (out->error == NYDEV_OK) out->ops.push_back(std::move(op));
    }
    // After any fault the caller gets no ops, even those checked before the fault.
    if (out->error != NYDEV_OK) out->ops.clear();
}

// The address may lie anywhere inside a live stream-zone block. A failure at this level gives no
// snapshot. For a direct call it shows only in `call`.
CheckedRun Card::checkRun(uint32_t dev, uint64_t address, const RunIdentity& who) {
    CheckedRun out;
    Block* block = address == 0 ? nullptr : blockOf(dev, address);
    if (block == nullptr) {
        out.call = NYDEVRT_ERR_BAD_ADDRESS;
    } else if (block->zone != zone_stream) {
        out.call = NYDEVRT_ERR_WRONG_ZONE;
    }
    if (out.call != NYDEVRT_SUCCESS) {
        // A job's block that is gone by the time it runs is a device fault.
        if (who.asynchronous) out.error = NYDEV_ERR_BAD_ADDRESS;
        return out;
    }
    nysim::RunSnapshot snap;
    snap.device = dev;
    snap.address = address;
    snap.asynchronous = who.asynchronous;
    snap.streamId = who.streamId;
    snap.dataId = who.dataId;
    // Every snapshot taken here records call success, because call-level failures have already
    // returned.
    nysim::RunSnapshot* snapPtr = snapshotsEnabled_.load(std::memory_order_relaxed) ? &snap : nullptr;
    checkBlock(dev, address, *block, who, &out, snapPtr);
    if (snapPtr != nullptr) {
        snap.result = NYDEVRT_SUCCESS;
        snap.deviceError = out.error;
        addSnapshot(std::move(snap));
    }
    return out;
}

// Drops the oldest snapshots until both limits hold. The newest one always stays, even if it alone
// is over the byte cap.
void Card::addSnapshot(nysim::RunSnapshot&& snap) {
    std::lock_guard<std::mutex> lock(snapMutex_);
    snapshotBytes_ += snapshotSize(snap);
    snapshots_.push_back(std::move(snap));
    while (snapshots_.size() > kSnapshotLimit || (snapshotBytes_ > kSnapshotByteLimit && snapshots_.size() > 1)) {
        snapshotBytes_ -= snapshotSize(snapshots_.front());
        snapshots_.pop_front();
    }
}

// Returns a copy taken under the snapshot mutex.
std::vector<nysim::RunSnapshot> Card::snapshots() const {
    std::lock_guard<std::mutex> lock(snapMutex_);
    return {snapshots_.begin(), snapshots_.end()};
}

void Card::clearSnapshots() {
    std::lock_guard<std::mutex> lock(snapMutex_);
    snapshots_.clear();
    snapshotBytes_ = 0;
}

}  // namespace nydevrt_sim
