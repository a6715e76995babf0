// op_stream_interface.h - an op stream: one op graph run on one device in
// batches of input datasets.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "nybase.h"
#include "nyop_def.h"
#include "nyrt_def.h"

namespace nyvex {
namespace nyrt {

class OpDirectedGraph;
class IRunStreamInstruction;

using InputId = uint32_t;

// One submitted input: the caller's input dataset and the run's output
// dataset (the caller's for a synchronous run, a copy of it for an
// asynchronous one).
struct StreamDataset {
    InputId inputId = 0;
    nybaseDataset input = nullptr;
    nybaseDataset output = nullptr;
    bool ownsOutput = false;  // `output` is the stream's own copy, destroyed with the record
    bool counted = false;     // counted in the stream's pending inputs until reported or dropped
    // The dataset each leaf's report hands its callbacks, made at submission
    // (leaves in stream order; null: made at the report instead). A report
    // takes it; what is left is destroyed with the record.
    std::vector<nybaseDataset> leafOutputs;
};

class IOpStream {
public:
    virtual ~IOpStream() = default;

    virtual nyrtErr registerOpGetOutput(nyopOp* op) = 0;
    virtual nyrtErr run(nybaseDataset input, nybaseDataset output, uint32_t timeout) = 0;
    virtual nyrtErr runAsync(nybaseDataset input, nybaseDataset output) = 0;
    virtual uint32_t id() = 0;
    virtual uint32_t deviceId() = 0;
    virtual bool isBuilt() = 0;
    virtual OpDirectedGraph* bindingGraph() = 0;
    virtual bool build() = 0;
    virtual std::vector<uint32_t> getInstanceInputIds(uint32_t datasetId) = 0;
    virtual void recycleInstructionMemory(uint32_t datasetId) = 0;
    virtual void release() = 0;
    virtual nyrtErr requestOutputDataset(nybaseDataset* dataset) = 0;
    virtual IRunStreamInstruction* getRunstreamInstruction(uint32_t datasetId) = 0;
    virtual StreamDataset* getDatasets(uint64_t inputSeq) = 0;
    virtual bool isLeafNode(uint32_t uid) = 0;
    virtual nybaseDataset getLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset) = 0;
    // The dataset for the callbacks of leaf `uid`'s report of this input:
    // the one made at submission when there is one, else getLeafNodeDataset()
    // (null where it cannot be made, with the base runtime's code in
    // *failure).
    virtual nybaseDataset takeLeafNodeDataset(uint32_t uid, StreamDataset& record, nybaseErr* failure) {
        nybaseDataset made = getLeafNodeDataset(uid, record.output);
        if (made == nullptr) *failure = nybaseER_DEVICE_RUNTIME;
        return made;
    }
    virtual uint32_t endOpUid() = 0;
    virtual bool callbackCount() = 0;
    // The end of a batch's last report: recycles the batch as
    // recycleInstructionMemory(datasetId) does, then counts down each
    // input of the batch (`inputs`, its records) that was counted, as
    // callbackCount() does. The count never depends on the recycling: what
    // cannot be recycled goes with the stream.
    virtual void finishReportedBatch(uint32_t datasetId, const std::vector<StreamDataset*>& inputs) {
        size_t counted = 0;
        for (const StreamDataset* record : inputs) {
            if (record != nullptr && record->counted) ++counted;
        }
        try {
            recycleInstructionMemory(datasetId);
        } catch (const std::exception&) {
        }
        for (size_t i = 0; i < counted; ++i) callbackCount();
    }
    virtual bool isCompleted() = 0;
    virtual nyrtErr synchronize(uint32_t timeout) = 0;
    virtual void getCacheNumber(uint32_t& num) = 0;
    // One more waiter (a device synchronisation about to wait for this
    // stream): asynchronous submissions are refused until every waiter has
    // left (leaveWaitingState(), or the end of its own synchronize()).
    virtual void setWaitingState() = 0;
    virtual void leaveWaitingState() = 0;
    // Whether a report of this stream is being delivered (noWait), or waits
    // until none is.
    virtual bool checkBusy(bool noWait) = 0;
    // Begins (true) or ends (false) the delivery of a report on the calling
    // thread; beginning is refused once the stream is closing.
    virtual bool setBusy(bool busy) = 0;
    // True on the thread that is delivering a report of this stream (the
    // stream refuses runs and destruction from there).
    virtual bool isDeliveringThread() = 0;

    // Holds keep a stream from being deleted while a thread uses it outside
    // the registry lock: a delivery (setBusy(true)) or a device
    // synchronisation (hold()). No hold begins once the stream is closing.
    virtual bool hold() = 0;
    // Ends a hold (a delivery's when `delivery`). True when it was the last
    // hold of a stream whose deletion was left to it: the caller then
    // retires the stream.
    virtual bool letGo(bool delivery) = 0;
    // Begins destruction: no hold begins from now and waits on the stream
    // end. True when no hold is left (retire now); otherwise, with
    // `deferred`, the last letGo() answers true, and without it the caller
    // waits with waitUntilFree().
    virtual bool close(bool deferred) = 0;
    virtual void waitUntilFree() = 0;

    // The graph the stream was made on, fixed for the stream's life
    // (bindingGraph() is null once it is released): the registry knows a
    // graph's streams by it, retiring ones included, without a lock of the
    // stream.
    virtual uintptr_t graphKey() = 0;
    // True from the start of a build that passed the check of the graph's
    // other streams until the stream goes (a failed build clears it): the
    // graph's ops run on this stream's device.
    virtual bool ownsGraphDevice() = 0;
    virtual void setOwnsGraphDevice(bool owns) = 0;
    // Makes every op of the stream forget the blocks it lent to the stream
    // (their tokens are refused from then on, and whoever holds them frees
    // them to the card). Called on the destroying thread before the stream
    // closes, while the caller still keeps the ops (a deferred release may
    // come after the caller destroyed them), and by release(); a second
    // call does nothing.
    virtual void endLoans() = 0;
    // The stream is being destroyed: every batch the card holds for it is
    // owed by its device until the batch's last report (OrphanBatches).
    virtual void oweStartedBatches() {}

    // In a child forked since the stream was made, the stream is the
    // parent's: its holds and waits belong to the parent's threads and the
    // card, a lock of it may be held for good, and its batches and blocks
    // are the parent's. The handle's destroy there forgets it (forget()):
    // the stream stays as the fork left it, untouched, and no longer counts
    // as a user of its graph.
    virtual bool inherited() { return false; }
    virtual void forget() {}
    virtual bool forgotten() { return false; }
};

}  // namespace nyrt
}  // namespace nyvex
