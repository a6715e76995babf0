// op_stream_controller.cpp - the stream registry.
#include "op_stream_controller.h"

#include <memory>
#include <vector>

#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "stream/op_stream.h"
#include "stream/orphan_batches.h"
#include "stream_callback_manager.h"
#include "utils/singleton.h"

namespace nyvex {
namespace nyrt {

OpStreamController::Registry& OpStreamController::registry() {
    static Registry* made = new Registry();
    return *made;
}

OpStreamController::DictChange::DictChange(Registry& reg) : reg_(reg) {
    for (DeliveryShard& shard : reg_.deliveryShards_) shard.mutex.lock();
}

OpStreamController::DictChange::~DictChange() {
    for (auto it = reg_.deliveryShards_.rbegin(); it != reg_.deliveryShards_.rend(); ++it) it->mutex.unlock();
}

namespace {

// Reports the calling thread is delivering (deliveries do not nest; a
// counter keeps it honest).
thread_local uint32_t tlsDeliveries = 0;

}  // namespace

IOpStream* OpStreamController::createStream(uint32_t deviceId, nyrtBalanceMode mode, OpDirectedGraph* graph) {
    std::unique_ptr<OpStream> stream(new OpStream(deviceId, mode, graph));
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    auto found = reg.deviceSynchronizerDict_.find(deviceId);
    if (found == reg.deviceSynchronizerDict_.end()) {
        std::unique_ptr<DeviceSynchronizer> made(new DeviceSynchronizer(deviceId));
        found = reg.deviceSynchronizerDict_.emplace(deviceId, made.get()).first;
        made.release();
    }
    reg.deviceIdSet_.insert(deviceId);
    // A synchroniser's lock is only ever held briefly (never across a wait).
    found->second->addStream(stream.get());
    {
        DictChange change(reg);
        reg.streamDict_[stream->id()] = stream.get();
    }
    return stream.release();
}

bool OpStreamController::unregister(Registry& reg, IOpStream* stream, bool deferred) {
    // Owed before any report can miss the stream: until it leaves the map its
    // own deliveries pay, from then on the orphan record does.
    stream->oweStartedBatches();
    {
        // A report that finds the stream took its hold before; one that
        // comes later finds it retiring.
        DictChange change(reg);
        reg.streamDict_.erase(stream->id());
        reg.retiring_[stream->id()] = stream;
    }
    auto sync = reg.deviceSynchronizerDict_.find(stream->deviceId());
    if (sync != reg.deviceSynchronizerDict_.end()) sync->second->removedStream(stream);
    // The caller still keeps the stream's ops now; a deferred release may
    // come after it destroyed them.
    stream->endLoans();
    return stream->close(deferred);
}

void OpStreamController::retire(IOpStream* stream) {
    const uint32_t id = stream->id();
    // Reports that arrive meanwhile find the stream closing; those that end
    // a batch it still holds are noted for the orphan record.
    stream->release();
    {
        Registry& reg = registry();
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        DictChange change(reg);
        reg.retiring_.erase(id);
    }
    OrphanBatches::forgetStream(id);
    Singleton<StreamCallbackManager>::getInstance()->removeStream(id);
    delete stream;
}

bool OpStreamController::destroyStream(uint32_t streamId) {
    Registry& reg = registry();
    IOpStream* stream = nullptr;
    // A delivering thread must not wait for holds: a hold may be a delivery
    // on another device whose callback acts on this thread's stream, or a
    // device synchronisation that waits for this thread's delivery.
    const bool deferred = inDelivery();
    bool free = false;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        auto found = reg.streamDict_.find(streamId);
        if (found == reg.streamDict_.end()) {
            NYRT_LOG_ERROR("Failed to destroy op stream because stream %d is not exist.\n", streamId);
            return false;
        }
        stream = found->second;
        free = unregister(reg, stream, deferred);
    }
    if (!free) {
        if (deferred) {
            NYRT_LOG_DEBUG("Stream %u goes when the work in progress on it ends.\n", streamId);
            return true;
        }
        stream->waitUntilFree();
    }
    retire(stream);
    return true;
}

bool OpStreamController::isValidStream(IOpStream* stream) {
    if (stream == nullptr) return false;
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    for (const auto& entry : reg.streamDict_) {
        if (entry.second == stream) return true;
    }
    return false;
}

IOpStream* OpStreamController::holdBoxed(const nyrtStream& box) {
    Registry& reg = registry();
    // As a report does: the stream maps change only under every shard, so
    // under one of them a listed stream stays listed, and open (it closes
    // after it left the map).
    std::lock_guard<std::mutex> lock(reg.deliveryShards_[box.id_ % kDeliveryShards].mutex);
    IOpStream* stream = loadBox(box.ptr_);
    if (stream == nullptr) return nullptr;
    // Known by its address alone until it is found listed under the box's
    // id: only a listed stream is known to be alive, and only the one listed
    // under that id is the handle's.
    auto found = reg.streamDict_.find(box.id_);
    if (found == reg.streamDict_.end() || found->second != stream) return nullptr;
    return stream->hold() ? stream : nullptr;
}

IOpStream* OpStreamController::getStreamById(uint32_t streamId) {
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    auto found = reg.streamDict_.find(streamId);
    if (found == reg.streamDict_.end()) {
        NYRT_LOG_ERROR("Can't get stream because stream - [%d] is not exist.\n ", streamId);
        return nullptr;
    }
    return found->second;
}

IOpStream* OpStreamController::getStreamByGraphAddr(uint64_t graphAddr) {
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    // A retiring stream may still be delivering a report, which reads the
    // graph. (Its graph key stays while it is listed; the graph pointer goes
    // when it is released.) In a forked child, a stream of the parent's that
    // the child destroyed, or that was retiring at the fork, does neither
    // there.
    for (const auto* dict : {&reg.streamDict_, &reg.retiring_}) {
        for (const auto& entry : *dict) {
            IOpStream* stream = entry.second;
            if (stream->forgotten() || (dict == &reg.retiring_ && stream->inherited())) continue;
            if (stream->graphKey() == graphAddr) return stream;
        }
    }
    return nullptr;
}

bool OpStreamController::claimGraphDevice(IOpStream* stream) {
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    for (const auto& entry : reg.streamDict_) {
        IOpStream* other = entry.second;
        if (other == stream || other->graphKey() != stream->graphKey() || other->deviceId() == stream->deviceId() ||
            !other->ownsGraphDevice()) {
            continue;
        }
        NYRT_LOG_ERROR("Failed to build stream %u on device %u: stream %u runs the same graph on device %u.\n",
                       stream->id(), stream->deviceId(), other->id(), other->deviceId());
        return false;
    }
    stream->setOwnsGraphDevice(true);
    return true;
}

std::set<uint32_t> OpStreamController::getAllDeviceId() {
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    return reg.deviceIdSet_;
}

nyrtErr OpStreamController::synchronizeDevice(uint32_t deviceId, uint32_t timeout) {
    Registry& reg = registry();
    IDeviceSynchronizer* synchronizer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        auto found = reg.deviceSynchronizerDict_.find(deviceId);
        if (found == reg.deviceSynchronizerDict_.end()) return nyrtER_SUCCESS;
        synchronizer = found->second;
    }
    // Synchronisers are never deleted; the wait runs without the registry lock.
    return synchronizer->synchronize(timeout);
}

void OpStreamController::release() {
    Registry& reg = registry();
    std::vector<IOpStream*> streams;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        for (const auto& entry : reg.streamDict_) streams.push_back(entry.second);
    }
    for (IOpStream* stream : streams) destroyStream(stream->id());
}

OpStreamController::Delivery OpStreamController::beginDelivery(uint32_t streamId, IOpStream** stream) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.deliveryShards_[streamId % kDeliveryShards].mutex);
    auto found = reg.streamDict_.find(streamId);
    if (found == reg.streamDict_.end()) {
        return reg.retiring_.count(streamId) != 0 ? Delivery::closing : Delivery::noStream;
    }
    if (!found->second->setBusy(true)) return Delivery::closing;
    ++tlsDeliveries;
    *stream = found->second;
    return Delivery::busy;
}

void OpStreamController::endDelivery(IOpStream* stream) {
    --tlsDeliveries;
    if (stream->letGo(true)) retire(stream);
}

bool OpStreamController::inDelivery() { return tlsDeliveries != 0; }

void OpStreamController::letGo(IOpStream* stream) {
    if (stream->letGo(false)) retire(stream);
}

}  // namespace nyrt
}  // namespace nyvex
