// stream_op_interface.h - the runtime's view of one op of an op graph: what
// the stream build, the device instructions and output delivery ask of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nyop_def.h"
#include "nyrt_core_def.h"

namespace nyvex {
namespace nyrt {

class IModel;
class DeviceBlockPool;

class IStreamOp {
public:
    virtual ~IStreamOp() = default;

    virtual int typeId() = 0;  // device kernel id
    virtual uint32_t opType() = 0;
    virtual uint32_t deviceId() = 0;
    virtual bool setDeviceId(uint32_t deviceId) = 0;
    virtual uint32_t uid() = 0;
    virtual uint32_t configCount() = 0;
    virtual uint32_t bufferCount() = 0;
    virtual IModel* getModel() = 0;
    virtual bool setModel(IModel* model) = 0;
    // False when the op's model has been destroyed since it was given (the
    // op then asks it nothing); true for an op without a model.
    virtual bool modelLive() = 0;
    virtual std::vector<uint64_t> getConfigAddressList() = 0;
    // The records of one input, uploaded afresh, as getConfigAddressList().
    // An op whose records the runtime uploads itself takes their blocks from
    // `pool` (may be null) and gives each block's size in *sizes, in order;
    // the op library's uploads leave *sizes empty (their blocks go back to
    // the op).
    virtual std::vector<uint64_t> uploadConfigs(DeviceBlockPool* pool, std::vector<uint64_t>* sizes) {
        (void)pool;
        (void)sizes;
        return getConfigAddressList();
    }
    // The same for an input of stream `streamId`: the blocks the op library
    // lends for it are one loan to that stream, whose token goes to *token
    // (0 when nothing was lent; it is the only way to hand them back).
    virtual std::vector<uint64_t> uploadConfigsFor(uint32_t streamId, DeviceBlockPool* pool,
                                                   std::vector<uint64_t>* sizes, uint64_t* token) {
        (void)streamId;
        *token = 0;
        return uploadConfigs(pool, sizes);
    }
    virtual std::vector<uint64_t> getBufferAddresses() = 0;
    virtual std::string name() = 0;
    virtual uint32_t streamId() = 0;
    virtual void setStreamId(uint32_t streamId) = 0;
    virtual uint32_t inputCount() = 0;
    virtual uint32_t outputCount() = 0;
    virtual std::vector<uint32_t> inputSizes() = 0;
    virtual std::vector<uint32_t> outputSizes() = 0;
    virtual bool setOutputSizes(std::vector<uint32_t>& sizes) = 0;
    virtual bool isRunmodelInput() = 0;
    virtual bool isAllPropertiesConfigured() = 0;
    virtual uint64_t bufferAddr() = 0;
    virtual nyopOp* getOp() = 0;  // the caller's op handle
    virtual bool setInputOp(IStreamOp* op) = 0;
    virtual uint32_t loopCount() = 0;
    virtual void setLoopCount(uint32_t count) = 0;
    virtual IStreamOp* getInputOp() = 0;
    virtual bool setPreOpArg() = 0;
    virtual uint32_t batchSize() = 0;
    virtual void markGetOutputFlag() = 0;
    virtual bool getOutputFlag() = 0;
    virtual bool isLeafNode() = 0;
    virtual void markAsLeafNode() = 0;
    virtual std::vector<nyrtShape> getInputShapes() = 0;
    virtual std::vector<nyrtShape> getOutputShapes() = 0;

    // The op was destroyed (nyopDestroyOp), as the op library tells the op
    // registry before the op goes (OpManager::opDestroyed): from then on the
    // runtime asks the op library nothing more about it (a new op may get
    // its address), and a stream over its graph is neither built nor fed.
    void markOpDestroyed() { opDestroyed_.store(true, std::memory_order_release); }
    bool opDestroyed() const { return opDestroyed_.load(std::memory_order_acquire); }
    // The caller's op handle while the op lives; null once it is destroyed.
    nyopOp* liveOp() { return opDestroyed() ? nullptr : getOp(); }

    // The op's exchange lock. An op sits in one graph only, and every stream
    // of the graph uploads through it: one input's exchange with the op
    // (the upload of its records, the reads of their addresses, buffers and
    // loan token) and a build's changes of the op happen under it, so that
    // any number of streams may share the graph. Taken after a stream's
    // admitLock_ or streamLock_; the op library's own locks come after it.
    std::mutex& exchangeLock() { return exchangeLock_; }

private:
    std::mutex exchangeLock_;
    std::atomic<bool> opDestroyed_{false};
};

}  // namespace nyrt
}  // namespace nyvex
