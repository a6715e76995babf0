// device_synchronizer.cpp - synchronisation of every stream of one device.
#include "device_synchronizer.h"

#include <chrono>

#include "nyrt_log.h"
#include "stream/op_stream_interface.h"

namespace nyvex {
namespace nyrt {

nyrtErr DeviceSynchronizer::synchronize(uint32_t timeout) {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard<std::recursive_mutex> lock(streamsMutex_);
    for (IOpStream* stream : streams_) stream->setWaitingState();
    for (IOpStream* stream : streams_) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        const uint32_t remaining =
            spent >= static_cast<long long>(timeout) ? 0u : timeout - static_cast<uint32_t>(spent);
        // Any failure counts: the device is not known to be idle.
        if (stream->synchronize(remaining) != nyrtER_SUCCESS) {
            NYRT_LOG_INFO("Timeout occured when waiting for device completion.");
            return nyrtER_DEVICE_SYNC_TIMEOUT;
        }
    }
    return nyrtER_SUCCESS;
}

bool DeviceSynchronizer::addStream(IOpStream* stream) {
    std::lock_guard<std::recursive_mutex> lock(streamsMutex_);
    if (stream == nullptr || stream->deviceId() != deviceId_) return false;
    streams_.insert(stream);
    return true;
}

void DeviceSynchronizer::removedStream(IOpStream* stream) {
    std::lock_guard<std::recursive_mutex> lock(streamsMutex_);
    streams_.erase(stream);
}

}  // namespace nyrt
}  // namespace nyvex
