// op_stream_controller.h - the process-wide registry of op streams and the
// synchroniser of every device on which a stream was created.
//
// The registry lock covers lookups and changes of the registry only: no
// thread waits for a delivery, a stream or a device synchronisation while it
// holds it. A report, and a call that holds its stream by its handle, find
// the stream by its id through one shard of the delivery lock, so that
// devices' threads share no lock there: every change of the stream maps
// takes the registry lock and then every shard. Lock order:
// registry, delivery shards, then a synchroniser's, then a stream's
// (nyrt/CONCURRENCY.md).
#pragma once

#include <array>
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
    // Unregisters the stream, closes, releases and deletes it; false for an
    // id the registry does not hold. A stream still held (a delivery or a
    // device synchronisation uses it) is waited for, except on a thread that
    // delivers a report: there the last hold's end retires it.
    static bool destroyStream(uint32_t streamId);
    static bool isValidStream(IOpStream* stream);
    // A hold of the stream a handle's box names (IOpStream::hold()), taken
    // under the delivery shard of the box's id while the box still names the
    // stream and the registry lists that very stream under the id; null once
    // the handle was destroyed. A destroy empties the box before it
    // unregisters the stream (which takes every shard), so the stream held is
    // the handle's and is not deleted before letGo(). For the calls that stay
    // sound while another thread destroys their stream; one look-up by id
    // under one shard, no scan of the streams.
    static IOpStream* holdBoxed(const nyrtStream& box);
    // The stream with that id, or null (logged).
    static IOpStream* getStreamById(uint32_t streamId);
    // The first stream bound to the graph at that address, or null; a
    // destroyed stream that is not deleted yet still counts.
    static IOpStream* getStreamByGraphAddr(uint64_t graphAddr);
    // Before a build: false (logged, naming both streams and devices) while
    // another registered stream of the stream's graph is built, or being
    // built, on another device; else marks the stream as the graph's (its
    // device's) until it goes or its build fails. Retiring streams do not
    // count.
    static bool claimGraphDevice(IOpStream* stream);
    static std::set<uint32_t> getAllDeviceId();
    // 0 at once when no stream was ever created on the device.
    static nyrtErr synchronizeDevice(uint32_t deviceId, uint32_t timeout);
    // Closes, releases and deletes every registered stream.
    static void release();

    enum class Delivery { noStream, closing, busy };
    // Finds the stream of a report and marks it busy in one critical section
    // of the stream's delivery shard, so that it cannot be deleted before
    // endDelivery().
    // `*stream` is set only for Delivery::busy.
    static Delivery beginDelivery(uint32_t streamId, IOpStream** stream);
    static void endDelivery(IOpStream* stream);
    // Whether the calling thread is delivering a report (of any stream).
    static bool inDelivery();
    // Ends a hold of a device synchronisation or of holdBoxed()
    // (IOpStream::hold()); retires the stream when its deletion was left to
    // that hold.
    static void letGo(IOpStream* stream);

private:
    // Made at first use and never destroyed: a device thread may still
    // deliver while the process exits.
    struct alignas(64) DeliveryShard {
        std::mutex mutex;
    };
    static constexpr size_t kDeliveryShards = 16;
    struct Registry {
        // streamDict_ and retiring_ change under streamDictMutex_ and every
        // delivery shard (DictChange); read under either.
        std::map<uint32_t, IOpStream*> streamDict_;
        // Destroyed streams not yet deleted: closed, waiting for their holds.
        std::map<uint32_t, IOpStream*> retiring_;
        std::map<uint32_t, IDeviceSynchronizer*> deviceSynchronizerDict_;
        std::recursive_mutex streamDictMutex_;
        std::set<uint32_t> deviceIdSet_;
        std::array<DeliveryShard, kDeliveryShards> deliveryShards_;
    };
    // Every delivery shard, exclusively, for one change of the stream maps
    // (streamDictMutex_ held).
    class DictChange {
    public:
        explicit DictChange(Registry& reg);
        ~DictChange();
        DictChange(const DictChange&) = delete;
        DictChange& operator=(const DictChange&) = delete;

    private:
        Registry& reg_;
    };
    static Registry& registry();
    // Unregisters and closes a stream; true when it is free to retire now.
    static bool unregister(Registry& reg, IOpStream* stream, bool deferred);
    // Releases (its started batches go to the orphan record) and deletes a
    // closed stream that nothing holds.
    static void retire(IOpStream* stream);
};

}  // namespace nyrt
}  // namespace nyvex
