// stream_instruction.h - one batch of a stream in device memory: the op
// instructions and argument arrays of every op for the inputs gathered.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device_block_pool.h"
#include "op_argument/op_argument_interface.h"
#include "op_instruction/op_instruction.h"

namespace nyvex {
namespace nyrt {

// One op of a run-stream instruction. The instruction owns `instruction` and
// `opArg`; `opIr` belongs to the stream. Archive 0 is the input op's (no
// device instruction).
struct InstructionArchive {
    uint32_t opUid = 0;
    OpInstruction* instruction = nullptr;
    IOpArgument* opArg = nullptr;
    OpIRInstruction* opIr = nullptr;
};

struct StreamDataset;

class IRunStreamInstruction {
public:
    virtual uint32_t datesetId() = 0;
    // Adds one input dataset: its input addresses and the caller's output
    // addresses of every leaf op, with the records and buffers each op
    // uploaded for it: taken from `uploaded` (one per op after the input op,
    // in stream order, moved from) when given, else uploaded here.
    virtual bool setInOutputData(uint64_t* inputs, uint64_t inputCount, uint64_t* outputs, uint64_t outputCount,
                                 std::vector<OpIRBuffer>* uploaded = nullptr) = 0;
    // True once the input op's loop count of datasets has been added.
    virtual bool isReady() = 0;
    // Frees every device block the instruction owns.
    virtual ~IRunStreamInstruction() = default;
    // Writes the op instructions and argument arrays into device memory.
    virtual bool build() = 0;
    virtual uint64_t address() = 0;  // the op-instruction block, 0 until built
    // Archive of the op with this uid (already unmasked); null when none.
    virtual InstructionArchive* getInstructionArchive(uint32_t opUid) = 0;
    virtual void print() = 0;
    // The records of the inputs that joined the batch, in joining order. The
    // stream adds them under its lock while the batch is open; once the batch
    // is complete the list no longer changes, so a report reads it without
    // the lock. The records belong to the stream.
    virtual void addInput(StreamDataset* record) = 0;
    virtual const std::vector<StreamDataset*>& inputs() = 0;
    // The batch's start number (OrphanBatches::nextStart), set just before
    // it is handed to the card; 0 until then. Read by a destruction.
    virtual void setStart(uint64_t start) = 0;
    virtual uint64_t start() = 0;
};

// Makes the run-stream instruction of one batch: a copy of the stream's IRs
// (entry 0 is the graph input op) on the given device. The device blocks the
// batch allocates come from `pool` and go back to it when the batch is
// deleted (none: from and to the card).
IRunStreamInstruction* createRunStreamInstruction(uint32_t datasetId, const std::vector<OpIRInstruction*>& irStream,
                                                  uint32_t deviceId, std::shared_ptr<DeviceBlockPool> pool = nullptr);

}  // namespace nyrt
}  // namespace nyvex
