// op_input_argument.cpp - the graph input op's argument: input addresses of
// the datasets of one batch.
#include "op_argument/op_input_argument.h"

#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

OpInputArgument::OpInputArgument(OpIRInstruction* ir, uint32_t datasetId) : BaseOpArgument(ir, datasetId) {
    header_.configCount = 0;
}

bool OpInputArgument::addInputArg(const uint64_t* inputs, uint64_t inputCount) {
    if (inputs == nullptr || inputCount != header_.inputCount) {
        NYRT_LOG_ERROR("Real input shape mismatch with the shape of stream. \n");
        return false;
    }
    ++addInputNum_;
    if (addInputNum_ > loopCount()) {
        NYRT_LOG_ERROR("Input buffer overflow. \n");
        return false;
    }
    // The inputs of loop k are also its outputs, which the ops below read.
    argPointersInDdr_.insert(argPointersInDdr_.end(), inputs, inputs + inputCount);
    argPointersInDdr_.insert(argPointersInDdr_.end(), inputs, inputs + inputCount);
    header_.inputCount = static_cast<uint32_t>(inputCount);
    header_.outputCount = static_cast<uint32_t>(inputCount);
    return true;
}

}  // namespace nyrt
}  // namespace nyvex
