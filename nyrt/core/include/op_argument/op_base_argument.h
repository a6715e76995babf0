// op_base_argument.h - what every op argument array shares: the header and
// the host copy of the entries, their index arithmetic, the upload, and the
// device memory the argument owns.
//
// Ownership: the records and intermediate buffers of the op (the OpIRBuffer
// list handed to buildOpArgArray) belong to the argument from that call on,
// whatever its result; so does every block the argument allocates itself
// (through allocate(), which records the block with its size and the free
// call that matches it). Deletion frees exactly those, each once: the blocks
// it allocated go back to its stream's block pool when it has one (see
// device_block_pool.h), else to the card; the records and buffers its op
// lent go back to the op while the pool is open (releaseIrBuffers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_block_pool.h"
#include "nyop_op_instruction.h"
#include "op_argument/op_argument_interface.h"

namespace nyvex {
namespace nyrt {

// Whether an op's parameter records are uploads that its argument frees. A
// run-model op's only record is its model's address, which the model owns.
bool ownsConfigRecords(uint32_t opType);

// Gives back the records (when `ownsRecords`) and the intermediate buffers of
// every dataset in `irBufferList` on `deviceId`: while `pool` is open (the
// stream lives), a record with a size goes back to the pool and the op
// library's loan (its other records and the buffers) to the op of `ir`
// through "recycle_stream_block" with the loan's token; whatever is not taken
// back is freed to the card, each call logged (a failed free is logged and
// the rest go on). Address 0 is never freed. A dataset's blocks that a reset
// of the device released since they were had (its epoch is past) go nowhere.
void releaseIrBuffers(const std::vector<OpIRBuffer>& irBufferList, bool ownsRecords, uint32_t deviceId,
                      uint32_t datasetId, const std::string& opName, OpIRInstruction* ir = nullptr,
                      DeviceBlockPool* pool = nullptr);
// Hands the loan named by `token` back to the op of `ir` while `pool` is open
// and the op lives (the IR is read only then: the stream's IRs go after its
// pool is closed); false when it was not taken back (the caller frees its
// blocks).
bool handBackToOp(OpIRInstruction* ir, DeviceBlockPool* pool, uint64_t token);

class BaseOpArgument : public IOpArgument {
public:
    // Throws std::invalid_argument ("Failure of constructor of IOpArgument")
    // for a null IR.
    BaseOpArgument(OpIRInstruction* ir, uint32_t datasetId);
    ~BaseOpArgument() override;
    BaseOpArgument(const BaseOpArgument&) = delete;
    BaseOpArgument& operator=(const BaseOpArgument&) = delete;

    uint64_t batchSize() override { return header_.batchSize; }
    uint32_t loopCount() override { return header_.loopCount; }
    uint32_t configCount() override { return header_.configCount; }
    uint32_t inputCount() override { return header_.inputCount; }
    uint32_t outputCount() override { return header_.outputCount; }
    std::vector<uint64_t> getConfigs() override;
    bool uploadArgsToDevice() override;
    uint64_t address() override { return argsAddr_; }
    uint32_t datasetId() override { return datasetId_; }
    uint32_t deviceId() override { return deviceId_; }
    std::vector<uint64_t> getInputs(uint32_t loopIndex, uint32_t batchIndex) override;
    std::vector<uint64_t> getOutputs(uint32_t loopIndex, uint32_t batchIndex) override;
    bool setOutputArg(uint32_t loopIndex, uint32_t batchIndex, uint32_t outputIndex, uint64_t dataPtr) override;
    // The common builder: records loop by loop, then per loop the input op's
    // outputs of that loop and this op's outputs.
    bool buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                         std::vector<uint64_t> outputAddress) override;
    int opType() override;
    uint64_t getOutputSize(uint64_t address) override;
    uint64_t getPointerInArgArray(uint32_t index) override;
    uint64_t getArgArraySize() override { return argPointersInDdr_.size(); }

    // The pool the blocks this argument allocates come from and go back to
    // (none: straight from and to the card). Set before the build.
    void usePool(std::shared_ptr<DeviceBlockPool> pool) { pool_ = std::move(pool); }

protected:
    // A block this argument allocated, freed with the call of its kind.
    struct OwnedBlock {
        uint64_t address;
        uint64_t size;
        DeviceMemory memory;
        bool isArray;    // the array block itself (else an output buffer)
        uint64_t epoch;  // the device's epoch it was had in
    };

    // Allocates `size` bytes of `memory` on the op's device, from the pool
    // when it keeps such a block, and records the block; the device runtime's
    // result (0 on success, also when the pool served). *fromCard tells
    // whether the card was asked.
    int allocate(DeviceMemory memory, uint64_t size, bool isArray, uint64_t* address, bool* fromCard);
    // Gives an owned block back to the pool: true when nothing is left to do
    // (kept, or released by a reset of the device since it was had); false
    // when it was not kept (no pool, or the pool is closed): the caller frees
    // it to the card.
    bool recycle(const OwnedBlock& block);
    // Allocates one output buffer of `size` bytes and appends it to the
    // array; false (logged with `failureFormat`, which takes the result and
    // the op name) when the device refuses.
    bool appendNewOutput(DeviceMemory memory, uint32_t size, const char* failureFormat, const char* debugFormat);
    // Allocates the array block ((entries + 3) x 8 bytes), uploads the array
    // and answers true unless the block could not be had; `debugFormat`
    // takes the address, the size and the op name.
    bool placeArray(const char* debugFormat);
    // Takes over the records and buffers of the op's datasets.
    void adoptIrBuffers(std::vector<OpIRBuffer>& irBufferList) { irBufferList_ = irBufferList; }
    bool isLeaf() const;
    bool isRunmodelInput() const;
    // Entries [first, first + count) of the host copy, cut at its end.
    std::vector<uint64_t> entries(uint64_t first, uint64_t count) const;
    // Position of the first input of (loop, batch); false when out of range.
    bool ioPosition(uint32_t loopIndex, uint32_t batchIndex, uint64_t* position);
    // The inputs or outputs of (loop, batch); empty (logged) when out of range.
    std::vector<uint64_t> ioEntries(uint32_t loopIndex, uint32_t batchIndex, bool outputs);

    std::vector<uint64_t> argPointersInDdr_;
    uint32_t datasetId_ = 0;
    uint32_t deviceId_ = 0;
    nyop::NyopOpArgumentHeader header_;
    std::string opName_;
    uint64_t argsAddr_ = 0;
    std::vector<OpIRBuffer> irBufferList_;
    OpIRInstruction* opIR_ = nullptr;
    std::map<uint64_t, uint64_t> address2SizeDict_;
    // Every block allocated here, in allocation order. A kind that frees some
    // blocks itself (of this list or of irBufferList_) takes them out of the
    // list before this destructor runs.
    std::vector<OwnedBlock> ownedBlocks_;
    bool ownsConfigRecords_ = false;  // from the op type, at construction
    std::shared_ptr<DeviceBlockPool> pool_;
};

}  // namespace nyrt
}  // namespace nyvex
