// op_stream_interface.h - an op stream: one op graph run on one device in
// batches of input datasets.
#pragma once

#include <cstdint>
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
    virtual void recycleInstructionMemory(uint32_t datasetId, bool destroyOutputDataset) = 0;
    virtual void release() = 0;
    virtual nyrtErr requestOutputDataset(nybaseDataset* dataset) = 0;
    virtual IRunStreamInstruction* getRunstreamInstruction(uint32_t datasetId) = 0;
    virtual StreamDataset* getDatasets(uint64_t inputSeq) = 0;
    virtual bool isLeafNode(uint32_t uid) = 0;
    virtual nybaseDataset getLeafNodeDataset(uint32_t uid, nybaseDataset outputDataset) = 0;
    virtual uint32_t endOpUid() = 0;
    virtual bool callbackCount() = 0;
    virtual bool isCompleted() = 0;
    virtual nyrtErr synchronize(uint32_t timeout) = 0;
    virtual void getCacheNumber(uint32_t& num) = 0;
    virtual void setWaitingState() = 0;
    virtual bool checkBusy(bool noWait) = 0;
    virtual bool setBusy(bool busy) = 0;
    // True on the thread that is delivering a report of this stream (the
    // stream refuses runs and destruction from there).
    virtual bool isDeliveringThread() = 0;
};

}  // namespace nyrt
}  // namespace nyvex
