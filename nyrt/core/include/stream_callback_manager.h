// stream_callback_manager.h - the subscriptions of report callbacks and the
// delivery of the card's output reports to them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "nydevrt.h"
#include "nyrt_def.h"

namespace nyvex {
namespace nyrt {

class IOpStream;

struct nyrtCallbackTuple {
    nyrtStreamReportCallback callback = nullptr;
    void* userPtr = nullptr;
    bool operator==(const nyrtCallbackTuple& other) const {
        return callback == other.callback && userPtr == other.userPtr;
    }
};

// One report of the card.
struct nyrtOutputId {
    uint32_t streamAddr = 0;
    uint32_t streamId = 0;
    uint32_t opUid = 0;
    uint64_t dataId = 0;
    uint32_t error_code = 0;
};

class StreamCallbackManager {
public:
    // Registers the runtime's output callback with the card for the device;
    // the card's answer (0 on success, logged otherwise).
    int registerRuntimeCallback(uint32_t streamId, uint32_t deviceId);
    // Whether a registration for the device ever succeeded.
    bool hasRuntimeCallback(uint32_t deviceId);

    // Appends the pair to the stream's list (a pair subscribed twice is
    // called twice per report).
    void registerSdkCallback(uint32_t streamId, nyrtStreamReportCallback callback, void* userPtr);
    // Removes every subscription of the stream equal to the pair.
    void unregisterSdkCallback(uint32_t streamId, nyrtStreamReportCallback callback, void* userPtr);
    // Drops the stream's list: called when the stream is deleted (no
    // delivery is inside it and none begins; stream ids are never reused).
    void removeStream(uint32_t streamId);
    using CallbackList = std::vector<nyrtCallbackTuple>;
    // The stream's list as it stands (a subscription made later makes a new
    // list); null (and logged) when it has none.
    std::shared_ptr<const CallbackList> getCallbackList(uint32_t streamId);
    // Whether the stream has a subscription now (nothing logged).
    bool hasSubscriber(uint32_t streamId);

    // Delivers one report of `stream`, which the caller marked busy. False
    // when a callback forked and returned in the child: the delivery stopped
    // there at once, and the caller touches nothing more of it either.
    bool process(nyrtOutputId& outputId, IOpStream* stream);

private:
    // The stream's list as it stands, null when it has none (nothing logged).
    std::shared_ptr<const CallbackList> listOf(uint32_t streamId);
    // The lists by stream id, in shards by id: a report thread takes its
    // stream's list (a pointer copy) under the shard's lock, a subscription
    // replaces the list under it. Lists are never changed once published, so
    // a delivery calls a list without a lock.
    struct alignas(64) ListShard {
        std::mutex mutex;
        std::unordered_map<uint32_t, std::shared_ptr<const CallbackList>> lists;
    };
    static constexpr size_t kListShards = 16;
    ListShard& shardOf(uint32_t streamId) { return shards_[streamId % kListShards]; }
    std::array<ListShard, kListShards> shards_;
    std::mutex registeredMutex_;
    std::set<uint32_t> registeredDevices_;
};

// The output callback handed to the card: finds the report's stream, marks
// it busy and delivers, with the stream's device made current on the
// delivering thread (nybaseSetDevice) before the first callback; the last
// report of a batch whose stream is gone frees the batch (OrphanBatches).
// A callback that forked and returned in the child sends the child's only
// thread straight back to the card, which ends it. Always 0.
int sdkGetOutputs(uint32_t dev_id, get_desc_t* outputId, void* func_arg);

}  // namespace nyrt
}  // namespace nyvex
