// op_runmodel_argument.cpp - the run-model op's argument array: the model's
// address per loop, then per (loop, batch element) the model's inputs and
// outputs.
#include "op_argument/op_runmodel_argument.h"

#include "model.h"
#include "model_mgr.h"
#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

// The constructor asks the model only through liveModel(), which gives null when the model's
// generation is no longer live. modelAnswered_ is true only if all three getters succeed. Because
// the calls short-circuit, a failed getBatchSize leaves the input and output counts at 0. The
// header keeps whatever counts were read, all zero when there is no model.
OpRunModelArgument::OpRunModelArgument(OpIRInstruction* ir, uint32_t datasetId) : BaseOpArgument(ir, datasetId) {
    uint32_t batch = 0, inputs = 0, outputs = 0;
    // A model released since the build is not asked anything.
    IModel* model = ir->liveModel();
    if (model != nullptr) {
        modelAnswered_ = model->getBatchSize(batch) && model->getInputCount(inputs) && model->getOutputCount(outputs);
    }
    header_.batchSize = batch;
    header_.inputCount = inputs;
    header_.outputCount = outputs;
}

// The array starts with loopCount() copies of the model address, the first config of the first IR
// buffer. Then, for each loop and each batch element, come inputCount input addresses and after
// them that element's outputs. The outputs are new device buffers for an inner op and the caller's
// outputAddress entries for a leaf.
bool OpRunModelArgument::buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                                         std::vector<uint64_t> outputAddress) {
    adoptIrBuffers(irBufferList);
    if (irBufferList.empty() || irBufferList.front().opConfigList.empty()) {
        NYRT_LOG_ERROR("Failed to build run model argument because model address is missing.\n");
        return false;
    }
    if (!modelAnswered_) {
        NYRT_LOG_ERROR("Failed to build run model argument because the model of op %s cannot tell its counts.\n",
                       opName_.c_str());
        return false;
    }
    // The array is laid out by the IR's counts; the header must say the same.
    const OpIRInstruction& ir = *opIR_;
    if (header_.batchSize != ir.batchSize || header_.inputCount != ir.inputCount ||
        header_.outputCount != ir.outputCount) {
        NYRT_LOG_ERROR("Model of op %s changed after the stream was built.\n", opName_.c_str());
        return false;
    }
    // A null input op fails the build without a log line.
    if (inputOpArg == nullptr) return false;
    argPointersInDdr_.insert(argPointersInDdr_.end(), loopCount(), irBufferList.front().opConfigList.front());

    std::vector<uint64_t> gathered;
    // Only batch element 0 of each of the input op's loops is read, and the results are
    // concatenated in loop order.
    for (uint32_t loop = 0; loop < inputOpArg->loopCount(); ++loop) {
        const std::vector<uint64_t> outputs = inputOpArg->getOutputs(loop, 0);
        gathered.insert(gathered.end(), outputs.begin(), outputs.end());
    }
    uint64_t needed = 0;
    // Both factors of the first product are 32-bit, so it cannot overflow 64 bits; only the
    // multiply by loopCount is checked. Example: batchSize 4, inputCount 2 and loopCount 3 need
    // exactly 24 gathered addresses.
    if (__builtin_mul_overflow(static_cast<uint64_t>(ir.batchSize) * ir.inputCount, ir.loopCount, &needed) ||
        needed != gathered.size()) {
        NYRT_LOG_ERROR(
            "Failed to build run model argument because input count of run model op mismatch with output count of "
            "input op.\n");
        return false;
    }

    // nextInput advances inputCount addresses per batch element, so element s of loop l takes
    // gathered[(l*batchSize+s)*inputCount] onward.
    auto nextInput = gathered.begin();
    size_t nextOutput = 0;  // running index over the caller's outputs of a leaf
    for (uint32_t loop = 0; loop < ir.loopCount; ++loop) {
        for (uint32_t sample = 0; sample < ir.batchSize; ++sample) {
            argPointersInDdr_.insert(argPointersInDdr_.end(), nextInput, nextInput + ir.inputCount);
            nextInput += ir.inputCount;
            if (!isLeaf()) {
                // An inner op gets one new inout device buffer per entry of its built outputSizes.
                // Any failed allocation ends the whole build.
                for (uint32_t size : ir.outputSizes) {
                    if (!appendNewOutput(DeviceMemory::inout, size,
                                         "Failed to malloc for outputs in DDR. Error code is %d, op [%s]\n",
                                         "[nyrt]: Malloc DDR buffer for run model. Address: %p, size is %d, in op "
                                         "[%s].\n")) {
                        return false;
                    }
                }
                continue;
            }
            // The test is written as a subtraction so that nextOutput + outputCount cannot
            // overflow. The first clause keeps that subtraction from wrapping. Example: 6 caller
            // addresses, outputCount 2, batchSize 4 and one loop fail at element 3, where
            // nextOutput is 6.
            if (nextOutput >= outputAddress.size() || outputAddress.size() - nextOutput < ir.outputCount) {
                NYRT_LOG_ERROR(
                    "Failed to build run model argument because user input output address count is not enough.\n");
                return false;
            }
            argPointersInDdr_.insert(argPointersInDdr_.end(),
                                     outputAddress.begin() + static_cast<std::ptrdiff_t>(nextOutput),
                                     outputAddress.begin() + static_cast<std::ptrdiff_t>(nextOutput + ir.outputCount));
            nextOutput += ir.outputCount;
        }
    }
    return placeArray("[nyrt]: Malloc stream memory for run model. Address: %p, size is %d, in op [%s].\n");
}

}  // namespace nyrt
}  // namespace nyvex
