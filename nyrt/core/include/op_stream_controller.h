// op_stream_controller.h - the process-wide registry of op streams and the
// synchroniser of every device on which a stream was created.
//
// The registry lock covers lookups and changes of the registry only: no
// thread waits for a delivery, a stream or a device synchronisation while it
// holds it, because every output report of the card needs it to find its
// stream.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "device_synchronizer.h"
#include "nyrt_def.h"
#include "stream/op_stream_interface.h"

namespace nyvex {
namespace nyrt {

class OpDirectedGraph;

class OpStreamController {
public:
    OpStreamController() = delete;

    // A new stream on the device bound to the graph, registered and known
    // to the device's synchroniser. Throws when the stream cannot be made
    // (the registry is unchanged then).
    static IOpStream* createStream(uint32_t deviceId, nyrtBalanceMode mode, OpDirectedGraph* graph);
    // Unregisters the stream, closes it (waiting for a delivery in progress),
    // releases and deletes it; false for an id the registry does not hold.
    static bool destroyStream(uint32_t streamId);
    static bool isValidStream(IOpStream* stream);
    // The stream with that id, or null (logged).
    static IOpStream* getStreamById(uint32_t streamId);
    // The first registered stream bound to the graph at that address, or null.
    static IOpStream* getStreamByGraphAddr(uint64_t graphAddr);
    static std::set<uint32_t> getAllDeviceId();
    // 0 at once when no stream was ever created on the device.
    static nyrtErr synchronizeDevice(uint32_t deviceId, uint32_t timeout);
    // Closes, releases and deletes every registered stream.
    static void release();

    enum class Delivery { noStream, closing, busy };
    // Finds the stream of a report and marks it busy in one registry critical
    // section, so that it cannot be deleted before the mark is dropped
    // (setBusy(false)). `*stream` is set only for Delivery::busy.
    static Delivery beginDelivery(uint32_t streamId, IOpStream** stream);

private:
    // Made at first use and never destroyed: a device thread may still
    // deliver while the process exits.
    struct Registry {
        std::map<uint32_t, IOpStream*> streamDict_;
        std::map<uint32_t, IDeviceSynchronizer*> deviceSynchronizerDict_;
        std::recursive_mutex streamDictMutex_;
        std::set<uint32_t> deviceIdSet_;
    };
    static Registry& registry();
    // Takes the stream out of its synchroniser (outside the registry lock),
    // closes, releases and deletes it.
    static void retire(IOpStream* stream, IDeviceSynchronizer* synchronizer);
};

}  // namespace nyrt
}  // namespace nyvex
