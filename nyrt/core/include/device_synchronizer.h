// device_synchronizer.h - waits until every stream of one device has
// finished its submitted work.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "nyrt_def.h"

namespace nyvex {
namespace nyrt {

class IOpStream;

class IDeviceSynchronizer {
public:
    virtual nyrtErr synchronize(uint32_t timeout) = 0;
    virtual bool addStream(IOpStream* stream) = 0;
    virtual void removedStream(IOpStream* stream) = 0;

protected:
    // Synchronisers are never deleted through the interface.
    ~IDeviceSynchronizer() = default;
};

class DeviceSynchronizer final : public IDeviceSynchronizer {
public:
    explicit DeviceSynchronizer(uint32_t deviceId) : deviceId_(deviceId) {}

    // Holds every stream of the device and puts it into the waiting state,
    // then waits for each in turn within what is left of `timeout` (ms),
    // without the synchroniser's lock; 301053 when one of them did not finish
    // in time. Every stream held leaves the waiting state at the end,
    // whatever the result. A stream destroyed meanwhile ends its wait at once
    // and is deleted only after this synchronisation let go of it.
    nyrtErr synchronize(uint32_t timeout) override;
    // False for a stream of another device.
    bool addStream(IOpStream* stream) override;
    void removedStream(IOpStream* stream) override;

private:
    uint32_t deviceId_;
    std::set<IOpStream*> streams_;
    std::mutex streamsMutex_;  // guards streams_; held briefly, never across a wait
};

}  // namespace nyrt
}  // namespace nyvex
