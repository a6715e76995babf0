// device_synchronizer.cpp - synchronisation of every stream of one device.
#include "device_synchronizer.h"

#include <chrono>
#include <vector>

#include "nyrt_log.h"
#include "op_stream_controller.h"
#include "stream/op_stream_interface.h"
#include "stream/orphan_batches.h"

namespace nyvex {
namespace nyrt {

nyrtErr DeviceSynchronizer::synchronize(uint32_t timeout) {
    const auto start = std::chrono::steady_clock::now();
    // The work submitted before now: the batches started so far.
    const uint64_t startedBy = OrphanBatches::lastStart();
    std::vector<IOpStream*> held;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (IOpStream* stream : streams_) {
            // A stream being destroyed is skipped.
            if (!stream->hold()) continue;
            stream->setWaitingState();
            held.push_back(stream);
        }
    }
    bool done = true;
    for (IOpStream* stream : held) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        const uint32_t remaining =
            spent >= static_cast<long long>(timeout) ? 0u : timeout - static_cast<uint32_t>(spent);
        // Any failure counts: the device is not known to be idle.
        if (stream->synchronize(remaining) != nyrtER_SUCCESS) {
            done = false;
            break;
        }
    }
    for (IOpStream* stream : held) {
        stream->leaveWaitingState();
        OpStreamController::letGo(stream);
    }
    // Then what the card still does for destroyed streams of the device
    // (their buffers stay the card's until then), holding no stream: a
    // destruction meanwhile does not wait for this. Only the batches started
    // before this synchronisation began count.
    if (done) done = OrphanBatches::waitDevice(deviceId_, startedBy, start + std::chrono::milliseconds(timeout));
    if (done) return nyrtER_SUCCESS;
    NYRT_LOG_INFO("Timeout occured when waiting for device completion.");
    return nyrtER_DEVICE_SYNC_TIMEOUT;
}

bool DeviceSynchronizer::addStream(IOpStream* stream) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    if (stream == nullptr || stream->deviceId() != deviceId_) return false;
    streams_.insert(stream);
    return true;
}

void DeviceSynchronizer::removedStream(IOpStream* stream) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streams_.erase(stream);
}

}  // namespace nyrt
}  // namespace nyvex
