// op_copymem_argument.h - the argument of a copy-memory op: the tensor copy
// configuration once per loop, then per (loop, batch element) the model's
// outputs of that sample and the compact tensors they are copied into.
#pragma once

#include <cstdint>
#include <vector>

#include "op_argument/op_base_argument.h"

namespace nyvex {
namespace nyrt {

class OpCopyMemArgument : public BaseOpArgument {
public:
    OpCopyMemArgument(OpIRInstruction* ir, uint32_t datasetId);
    // Frees the configuration copies, the output buffers it allocated (never
    // the caller's) and the array block.
    ~OpCopyMemArgument() override;

    // The header takes the model's batch size and output count here, once;
    // later reads (the dump, the delivery) never ask the model again.
    bool buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                         std::vector<uint64_t> outputAddress) override;

    // The output addresses of the array: the caller's (a leaf), else one new
    // buffer per model output for every loop and batch element, 0 for an
    // output that could not be had.
    std::vector<uint64_t> getOutputArgs(std::vector<uint64_t>& outputAddress);

private:
    std::vector<uint64_t> outputAddrs_;
};

}  // namespace nyrt
}  // namespace nyvex
