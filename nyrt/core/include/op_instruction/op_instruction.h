// op_instruction.h - the host IR of one op of a built stream and the 64-byte
// device op instruction made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nyop_def.h"
#include "nyop_op_instruction.h"

namespace nyvex {
namespace nyrt {

class DeviceBlockPool;
class IModel;
class OpDGNode;

// The device addresses of one op for one input dataset: its parameter
// records (uploaded afresh for this dataset) and its intermediate buffers.
// Records the runtime uploaded itself (the copy-memory op's configuration)
// carry their block sizes in opConfigSizes, in order, and go back to the
// stream's block pool; the op library's records and buffers carry none: they
// are one loan of the op, which goes back to it whole, with its token
// ("recycle_stream_block"), while the stream lives.
struct OpIRBuffer {
    OpIRBuffer() = default;
    OpIRBuffer(std::vector<uint64_t> configs, std::vector<uint64_t> buffers, std::vector<uint64_t> sizes = {})
        : opConfigList(std::move(configs)), bufferList(std::move(buffers)), opConfigSizes(std::move(sizes)) {}

    std::vector<uint64_t> opConfigList;
    std::vector<uint64_t> bufferList;
    std::vector<uint64_t> opConfigSizes;
    uint64_t loanToken = 0;  // the op library's loan of these blocks; 0: none
    // The device's epoch the blocks were had in (device_block_pool.h): once
    // a reset raised it they are gone, and nobody gives them back.
    uint64_t epoch = 0;
};

// Snapshot of one op's settings, taken from the node's stream op when the
// stream is built. Owned by the stream; run-stream instructions point at it.
class OpIRInstruction {
public:
    // sequence is the op's position in stream order; it does not enter the
    // record (sequenceId stays 0).
    OpIRInstruction(OpDGNode* node, uint32_t sequence);
    virtual ~OpIRInstruction() = default;

    OpDGNode* getNode() { return node_; }
    // Uploads the op's parameter records afresh and returns their addresses.
    std::vector<uint64_t> getUpdatedConfigList();
    std::vector<uint64_t> getBufferAddresses();
    // The records and intermediate buffers of one input, lent to this IR's
    // stream (streamId), in one exchange with the op under its exchange lock;
    // records the runtime uploads itself take their blocks from `pool` (may
    // be null).
    OpIRBuffer uploadForInput(DeviceBlockPool* pool);

    uint32_t streamId = 0;
    std::string opName;
    uint32_t uid = 0;
    uint32_t sequenceId = 0;
    uint32_t typeId = 0;
    uint64_t opAddr = 0;
    uint32_t opFlag = nyop::COMMON_FLAG;
    uint32_t opType = 0;
    uint32_t deviceId = 0;
    uint32_t batchSize = 0;
    uint32_t inputOpUid = 0;
    uint32_t loopCount = 0;
    uint32_t inputCount = 0;
    std::vector<uint32_t> inputSizes;
    uint32_t outputCount = 0;
    std::vector<uint32_t> outputSizes;
    bool isStreamEnd = false;
    uint32_t configCount = 0;
    uint32_t bufferCount = 0;
    bool isLeafNode = false;
    // The op library's op behind the node, to which its lent blocks go back,
    // while it lives; null once it is destroyed (or without a node).
    nyopOp* liveOp();

    // The op's model as the build found it, while it is live; null once it
    // is destroyed (or when the op has none).
    IModel* liveModel() const;

private:
    OpDGNode* node_ = nullptr;
    IModel* model_ = nullptr;
    uint64_t modelGeneration_ = 0;
};

#pragma pack(push, 1)

// The device op instruction: the op library's NyopOpInstruction layout under
// the runtime's field names.
struct OpInstruction {
    uint32_t seperator;  // "#$%&"
    uint32_t streamId;
    uint32_t sequenceId;
    uint32_t uid;  // PIPELINE_END_MASK on the last instruction of a batch
    uint32_t typeId;
    uint64_t opAddr;
    uint64_t argsArray;  // device address of the op's argument array
    uint32_t argsSize;
    uint32_t outputCount;
    uint32_t opFlag;
    uint32_t opTotalNum;  // op instructions in the block
    uint32_t branchCount;
    uint64_t branchJumpList;

    // Fills the record from the IR; argsArray, argsSize, outputCount,
    // opTotalNum, branchCount and branchJumpList start at 0. devId is unused.
    OpInstruction(OpIRInstruction& ir, uint32_t devId);
};

#pragma pack(pop)

static_assert(sizeof(OpInstruction) == sizeof(nyop::NyopOpInstruction), "OpInstruction is 64 bytes");
static_assert(offsetof(OpInstruction, seperator) == offsetof(nyop::NyopOpInstruction, seperator), "layout");
static_assert(offsetof(OpInstruction, streamId) == offsetof(nyop::NyopOpInstruction, streamId), "layout");
static_assert(offsetof(OpInstruction, sequenceId) == offsetof(nyop::NyopOpInstruction, sequenceId), "layout");
static_assert(offsetof(OpInstruction, uid) == offsetof(nyop::NyopOpInstruction, opContextId), "layout");
static_assert(offsetof(OpInstruction, typeId) == offsetof(nyop::NyopOpInstruction, opTypeId), "layout");
static_assert(offsetof(OpInstruction, opAddr) == offsetof(nyop::NyopOpInstruction, opAddr), "layout");
static_assert(offsetof(OpInstruction, argsArray) == offsetof(nyop::NyopOpInstruction, opArgument), "layout");
static_assert(offsetof(OpInstruction, argsSize) == offsetof(nyop::NyopOpInstruction, opArgumentSize), "layout");
static_assert(offsetof(OpInstruction, outputCount) == offsetof(nyop::NyopOpInstruction, outputCount), "layout");
static_assert(offsetof(OpInstruction, opFlag) == offsetof(nyop::NyopOpInstruction, opFlag), "layout");
static_assert(offsetof(OpInstruction, opTotalNum) == offsetof(nyop::NyopOpInstruction, opTotalNum), "layout");
static_assert(offsetof(OpInstruction, branchCount) == offsetof(nyop::NyopOpInstruction, branchCount), "layout");
static_assert(offsetof(OpInstruction, branchJumpList) == offsetof(nyop::NyopOpInstruction, branchJumpList), "layout");

}  // namespace nyrt
}  // namespace nyvex
