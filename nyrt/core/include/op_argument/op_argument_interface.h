// op_argument_interface.h - one op's argument array of one run-stream
// instruction: header and device addresses of its parameter records, inputs
// and outputs for every loop and batch element.
#pragma once

#include <cstdint>
#include <vector>

#include "op_instruction/op_instruction.h"

namespace nyvex {
namespace nyrt {

class IOpArgument {
public:
    virtual ~IOpArgument() = default;

    virtual uint64_t batchSize() = 0;
    virtual uint32_t loopCount() = 0;
    virtual uint32_t configCount() = 0;
    virtual uint32_t inputCount() = 0;
    virtual uint32_t outputCount() = 0;
    virtual std::vector<uint64_t> getConfigs() = 0;
    virtual bool uploadArgsToDevice() = 0;
    virtual uint64_t address() = 0;  // device address of the array block
    virtual uint32_t datasetId() = 0;
    virtual uint32_t deviceId() = 0;
    virtual std::vector<uint64_t> getInputs(uint32_t loopIndex, uint32_t batchIndex) = 0;
    virtual std::vector<uint64_t> getOutputs(uint32_t loopIndex, uint32_t batchIndex) = 0;
    virtual bool setOutputArg(uint32_t loopIndex, uint32_t batchIndex, uint32_t outputIndex, uint64_t dataPtr) = 0;
    virtual bool buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                                 std::vector<uint64_t> outputAddress) = 0;
    virtual int opType() = 0;
    virtual uint64_t getOutputSize(uint64_t address) = 0;  // 0 for memory it did not allocate
    virtual uint64_t getPointerInArgArray(uint32_t index) = 0;
    virtual uint64_t getArgArraySize() = 0;  // number of entries
};

}  // namespace nyrt
}  // namespace nyvex
