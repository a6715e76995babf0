// run_stream_instruction.h - one batch of a stream: it gathers the input
// datasets and, once the batch is complete, writes one op instruction and one
// argument array for every op after the graph input op into device memory.
//
// Device memory it owns: the op-instruction block (64 bytes per op, in stream
// order; taken from and given back to the stream's block pool), the argument
// objects (which give back their own blocks), and the parameter records and
// buffers uploaded for ops that never got an argument (a batch discarded or
// a build that failed before them; given back as releaseIrBuffers says).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "op_argument/op_input_argument.h"
#include "stream_instruction/stream_instruction.h"

namespace nyvex {
namespace nyrt {

class RunStreamInstruction : public IRunStreamInstruction {
public:
    RunStreamInstruction(uint32_t datasetId, const std::vector<OpIRInstruction*>& irStream, uint32_t deviceId,
                         std::shared_ptr<DeviceBlockPool> pool = nullptr);
    ~RunStreamInstruction() override;
    RunStreamInstruction(const RunStreamInstruction&) = delete;
    RunStreamInstruction& operator=(const RunStreamInstruction&) = delete;

    uint32_t datesetId() override { return datesetId_; }
    bool setInOutputData(uint64_t* inputs, uint64_t inputCount, uint64_t* outputs, uint64_t outputCount,
                         std::vector<OpIRBuffer>* uploaded = nullptr) override;
    bool isReady() override { return headArg_ != nullptr && headArg_->isBufferReady(); }
    bool build() override;
    uint64_t address() override { return streamAddr_; }
    InstructionArchive* getInstructionArchive(uint32_t opUid) override;
    // One DEBUG record per built op: its instruction and its argument array.
    void print() override;
    void addInput(StreamDataset* record) override { inputs_.push_back(record); }
    const std::vector<StreamDataset*>& inputs() override { return inputs_; }
    void setStart(uint64_t start) override { start_.store(start, std::memory_order_relaxed); }
    uint64_t start() override { return start_.load(std::memory_order_relaxed); }

    // Allocates the op-instruction block and copies every instruction into it.
    bool allocStreamMem();

private:
    // Gives the op-instruction block (had in `epoch`) back to the pool or,
    // when the pool does not keep it, frees it to the card, logging the
    // call; nothing when a reset of the device released it.
    void freeBlock(uint64_t address, uint64_t size, uint64_t epoch);

    uint32_t datesetId_ = 0;
    uint64_t streamAddr_ = 0;
    uint64_t streamSize_ = 0;   // bytes of the op-instruction block
    uint64_t streamEpoch_ = 0;  // the device's epoch the block was had in
    std::vector<InstructionArchive> instructionArray_;
    std::vector<OpIRInstruction*> irStream_;
    std::vector<OpIRInstruction*> leaves_;  // the leaf IRs, in stream order
    std::vector<std::vector<OpIRBuffer>> opBufferlist_;
    OpInputArgument* headArg_ = nullptr;
    std::map<uint32_t, std::vector<uint64_t>> outputAddrsDict_;
    uint32_t deviceId_ = 0;
    // Lists of opBufferlist_ handed to an argument (the first ones, in order).
    size_t handedOver_ = 0;
    std::shared_ptr<DeviceBlockPool> pool_;
    std::vector<StreamDataset*> inputs_;
    std::atomic<uint64_t> start_{0};  // set by the submitting thread, read by a destroyer
};

}  // namespace nyrt
}  // namespace nyvex
