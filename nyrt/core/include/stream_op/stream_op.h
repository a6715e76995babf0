// stream_op.h - the stream ops: the generic op read through the op library's
// attributes, the graph input op, the run-model op and the copy-memory op.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stream_op/stream_op_interface.h"

struct tensor_copy_cfg_t;

namespace nyvex {
namespace nyrt {

// Every fact is read from the op while it lives (liveOp()); once the op is
// destroyed the reads answer nothing (0, empty), but its uid and name, which
// the stream op recorded when the op joined the graph.
class StreamOp : public IStreamOp {
public:
    explicit StreamOp(nyopOp* op);

    int typeId() override;
    uint32_t opType() override;
    uint32_t deviceId() override;
    bool setDeviceId(uint32_t deviceId) override;
    // The uid the op had when it joined the graph (an op's uid never changes).
    uint32_t uid() override { return joinedUid_; }
    uint32_t configCount() override;
    uint32_t bufferCount() override;
    // Null once the model is destroyed: no reader reaches a freed model.
    IModel* getModel() override { return liveModel(); }
    // Keeps the model with its generation (ModelMgr).
    bool setModel(IModel* model) override;
    bool modelLive() override;
    std::vector<uint64_t> getConfigAddressList() override;
    // The op library's records, lent to the stream as one loan.
    std::vector<uint64_t> uploadConfigsFor(uint32_t streamId, DeviceBlockPool* pool, std::vector<uint64_t>* sizes,
                                           uint64_t* token) override;
    std::vector<uint64_t> getBufferAddresses() override;
    // The op's name; once it is destroyed, the name it had when it joined.
    std::string name() override;
    uint32_t streamId() override { return streamId_; }
    void setStreamId(uint32_t streamId) override { streamId_ = streamId; }
    uint32_t inputCount() override;
    uint32_t outputCount() override;
    std::vector<uint32_t> inputSizes() override;
    std::vector<uint32_t> outputSizes() override;
    bool setOutputSizes(std::vector<uint32_t>& sizes) override;
    bool isRunmodelInput() override;
    bool isAllPropertiesConfigured() override;
    // The op's first intermediate buffer; 0 when it has none.
    uint64_t bufferAddr() override;
    nyopOp* getOp() override { return nyopOp_; }
    // Keeps the parent's stream op, then answers this op's setPreOpArg().
    bool setInputOp(IStreamOp* op) override;
    uint32_t loopCount() override { return loopCount_; }
    void setLoopCount(uint32_t count) override { loopCount_ = count; }
    IStreamOp* getInputOp() override { return inOp_; }
    bool setPreOpArg() override { return true; }
    uint32_t batchSize() override { return 1; }
    void markGetOutputFlag() override { getOutputFlag_ = true; }
    bool getOutputFlag() override { return getOutputFlag_; }
    bool isLeafNode() override { return isLeafNode_; }
    void markAsLeafNode() override { isLeafNode_ = true; }
    std::vector<nyrtShape> getInputShapes() override;
    std::vector<nyrtShape> getOutputShapes() override;

protected:
    // The model when it is live, else null.
    IModel* liveModel() { return modelLive() ? model_ : nullptr; }

    nyopOp* nyopOp_;
    uint32_t joinedUid_ = 0;
    std::string joinedName_;
    uint32_t streamId_ = 0;
    IModel* model_ = nullptr;
    uint64_t modelGeneration_ = 0;
    // The models' release count when the model was last found live: while it
    // is unchanged the model is live, and no lock is taken to know it.
    std::atomic<uint64_t> liveAt_{0};
    IStreamOp* inOp_ = nullptr;
    uint32_t loopCount_ = 1;
    bool getOutputFlag_ = false;
    bool isLeafNode_ = false;
};

// The graph input op: its outputs are the buffers of one input dataset.
class StreamInputOp : public StreamOp {
public:
    explicit StreamInputOp(nyopOp* op) : StreamOp(op) {}

    uint32_t configCount() override { return 1; }
    std::vector<uint64_t> getConfigAddressList() override { return {}; }
    std::vector<uint64_t> uploadConfigsFor(uint32_t streamId, DeviceBlockPool* pool, std::vector<uint64_t>* sizes,
                                           uint64_t* token) override {
        return IStreamOp::uploadConfigsFor(streamId, pool, sizes, token);
    }
    std::vector<uint64_t> getBufferAddresses() override { return {}; }
    uint32_t outputCount() override { return inputCount(); }
    std::vector<uint32_t> inputSizes() override { return inputSizes_; }
    std::vector<uint32_t> outputSizes() override { return outputSizes_; }
    bool setOutputSizes(std::vector<uint32_t>& sizes) override;
    bool setPreOpArg() override { return true; }
    uint32_t batchSize() override { return 1; }

private:
    std::vector<uint32_t> inputSizes_;
    std::vector<uint32_t> outputSizes_;
};

// A run-model op: its facts come from its model (none without a model: counts
// 0, empty lists). A live model that cannot answer (memory that cannot be
// had, a graph-runtime failure) gives no count or list: Unanswered
// (utils.h) is thrown. Connecting it below its parent fixes the loop counts
// of the chain above and writes the model's pre-processing settings into
// the parent op.
class StreamRunModelOp : public StreamOp {
public:
    explicit StreamRunModelOp(nyopOp* op) : StreamOp(op) {}

    uint32_t configCount() override { return 1; }
    // Its one record is its model's address: nothing is lent.
    std::vector<uint64_t> getConfigAddressList() override;
    std::vector<uint64_t> uploadConfigsFor(uint32_t streamId, DeviceBlockPool* pool, std::vector<uint64_t>* sizes,
                                           uint64_t* token) override {
        return IStreamOp::uploadConfigsFor(streamId, pool, sizes, token);
    }
    std::vector<uint64_t> getBufferAddresses() override { return {}; }
    uint32_t inputCount() override;
    uint32_t outputCount() override;
    std::vector<uint32_t> inputSizes() override;
    std::vector<uint32_t> outputSizes() override;
    bool setPreOpArg() override;
    uint32_t batchSize() override;

    // The model's per-sample size of every input (or output) in force now,
    // in index order. False, logged with the op and the index, when a size
    // cannot be read or does not fit the 32-bit sizes of a stream; the lists
    // above are then empty, never short.
    bool modelSizes(bool outputs, std::vector<uint64_t>* sizes);
    // Both lists can be read and fit.
    bool checkModelSizes();

private:
    // The live model's answer to `query`; 0 without a live model.
    uint32_t asked(bool (IModel::*query)(uint32_t&) const, const char* what);
    // Writes the live `model`'s pre-processing settings into the parent op.
    bool setModelSeparateOpAttrs(IModel* model);
};

// A copy-memory op below a run-model op: it joins the per-core pieces of
// every model output into one compact tensor. Its counts, sizes, batch size
// and model are those of the run-model parent (none under another parent);
// its one parameter record, the tensor copy configuration, is derived from
// the model once (on every upload for a dynamic model) and uploaded afresh
// for every dataset.
class StreamCopyMemOp : public StreamOp {
public:
    explicit StreamCopyMemOp(nyopOp* op) : StreamOp(op) {}
    ~StreamCopyMemOp() override;
    StreamCopyMemOp(const StreamCopyMemOp&) = delete;
    StreamCopyMemOp& operator=(const StreamCopyMemOp&) = delete;

    uint32_t configCount() override { return 1; }
    // One fresh upload of the configuration ({0} when the upload failed);
    // empty when there is no configuration.
    std::vector<uint64_t> getConfigAddressList() override;
    // The same into a block of `pool` when it keeps one of the size (else
    // from the card); *sizes gets the block's size.
    std::vector<uint64_t> uploadConfigs(DeviceBlockPool* pool, std::vector<uint64_t>* sizes) override;
    // The runtime uploads this record itself: nothing is lent.
    std::vector<uint64_t> uploadConfigsFor(uint32_t streamId, DeviceBlockPool* pool, std::vector<uint64_t>* sizes,
                                           uint64_t* token) override {
        return IStreamOp::uploadConfigsFor(streamId, pool, sizes, token);
    }
    std::vector<uint64_t> getBufferAddresses() override { return {}; }
    uint32_t inputCount() override;
    uint32_t outputCount() override { return inputCount(); }
    std::vector<uint32_t> inputSizes() override;
    std::vector<uint32_t> outputSizes() override { return inputSizes(); }
    bool setPreOpArg() override { return true; }
    uint32_t batchSize() override;
    IModel* getModel() override;
    bool modelLive() override;

    // The input op is a run-model op.
    bool isValidInOp();
    // Its input (and output) sizes in force now: its run-model parent's
    // model output sizes (StreamRunModelOp::modelSizes); none, and true,
    // under another parent.
    bool modelSizes(std::vector<uint64_t>* sizes);
    // Builds the configuration when needed and dumps it at TRACE.
    void setOpCfg();
    void initOpCfg();
    void dumpOpCfg();

private:
    void freeOpCfg();

    uint64_t copyCfgSize_ = 0;
    tensor_copy_cfg_t* copyCfg_ = nullptr;
};

}  // namespace nyrt
}  // namespace nyvex
