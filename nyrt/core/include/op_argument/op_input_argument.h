// op_input_argument.h - the graph input op's argument: it builds no device
// array, it gathers the input addresses of the datasets of one batch (dataset
// k is loop k) for the ops below it to read with getOutputs.
#pragma once

#include <cstdint>

#include "op_argument/op_base_argument.h"

namespace nyvex {
namespace nyrt {

class OpInputArgument : public BaseOpArgument {
public:
    OpInputArgument(OpIRInstruction* ir, uint32_t datasetId);

    // Adds one dataset's `inputCount` input addresses; false when the count
    // is not the input op's or the batch is full already.
    bool addInputArg(const uint64_t* inputs, uint64_t inputCount);
    // True once the input op's loop count of datasets has been added.
    bool isBufferReady() { return addInputNum_ == loopCount(); }

private:
    uint32_t addInputNum_ = 0;
};

}  // namespace nyrt
}  // namespace nyvex
