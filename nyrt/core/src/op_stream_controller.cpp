// op_stream_controller.cpp - the stream registry.
#include "op_stream_controller.h"

#include <memory>
#include <vector>

#include "nyrt_log.h"
#include "stream/op_stream.h"

namespace nyvex {
namespace nyrt {

OpStreamController::Registry& OpStreamController::registry() {
    static Registry* made = new Registry();
    return *made;
}

IOpStream* OpStreamController::createStream(uint32_t deviceId, nyrtBalanceMode mode, OpDirectedGraph* graph) {
    std::unique_ptr<OpStream> stream(new OpStream(deviceId, mode, graph));
    Registry& reg = registry();
    IDeviceSynchronizer* synchronizer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        auto found = reg.deviceSynchronizerDict_.find(deviceId);
        if (found == reg.deviceSynchronizerDict_.end()) {
            std::unique_ptr<DeviceSynchronizer> made(new DeviceSynchronizer(deviceId));
            found = reg.deviceSynchronizerDict_.emplace(deviceId, made.get()).first;
            made.release();
        }
        synchronizer = found->second;
        reg.deviceIdSet_.insert(deviceId);
        reg.streamDict_[stream->id()] = stream.get();
    }
    // The synchroniser's lock is held across a device synchronisation, whose
    // end needs the registry lock for the reports: take it outside.
    IOpStream* made = stream.release();
    try {
        synchronizer->addStream(made);
    } catch (...) {
        destroyStream(made->id());
        throw;
    }
    return made;
}

void OpStreamController::retire(IOpStream* stream, IDeviceSynchronizer* synchronizer) {
    if (synchronizer != nullptr) synchronizer->removedStream(stream);
    if (auto* opStream = dynamic_cast<OpStream*>(stream)) opStream->destroy();
    stream->release();
    delete stream;
}

bool OpStreamController::destroyStream(uint32_t streamId) {
    Registry& reg = registry();
    IOpStream* stream = nullptr;
    IDeviceSynchronizer* synchronizer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        auto found = reg.streamDict_.find(streamId);
        if (found == reg.streamDict_.end()) {
            NYRT_LOG_ERROR("Failed to destroy op stream because stream %d is not exist.\n", streamId);
            return false;
        }
        stream = found->second;
        reg.streamDict_.erase(found);
        auto sync = reg.deviceSynchronizerDict_.find(stream->deviceId());
        if (sync != reg.deviceSynchronizerDict_.end()) synchronizer = sync->second;
    }
    retire(stream, synchronizer);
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
    for (const auto& entry : reg.streamDict_) {
        if (reinterpret_cast<uintptr_t>(entry.second->bindingGraph()) == graphAddr) return entry.second;
    }
    return nullptr;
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
    std::vector<std::pair<IOpStream*, IDeviceSynchronizer*>> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
        for (const auto& entry : reg.streamDict_) {
            auto sync = reg.deviceSynchronizerDict_.find(entry.second->deviceId());
            taken.emplace_back(entry.second,
                               sync == reg.deviceSynchronizerDict_.end() ? nullptr : sync->second);
        }
        reg.streamDict_.clear();
    }
    for (const auto& entry : taken) retire(entry.first, entry.second);
}

OpStreamController::Delivery OpStreamController::beginDelivery(uint32_t streamId, IOpStream** stream) {
    Registry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.streamDictMutex_);
    IOpStream* found = getStreamById(streamId);
    if (found == nullptr) return Delivery::noStream;
    if (!found->setBusy(true)) return Delivery::closing;
    *stream = found;
    return Delivery::busy;
}

}  // namespace nyrt
}  // namespace nyvex
