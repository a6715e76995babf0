// op_runmodel_argument.h - the argument of a run-model op: the model's
// address once per loop, and the input op's outputs regrouped into model runs
// of batch-size samples.
#pragma once

#include <cstdint>
#include <vector>

#include "op_argument/op_base_argument.h"

namespace nyvex {
namespace nyrt {

class OpRunModelArgument : public BaseOpArgument {
public:
    // Batch size, input and output counts of the header come from the IR's
    // model (0 when the model is gone).
    OpRunModelArgument(OpIRInstruction* ir, uint32_t datasetId);

    // Fails, logged, when the model could not tell its counts.
    bool buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                         std::vector<uint64_t> outputAddress) override;

private:
    bool modelAnswered_ = true;
};

}  // namespace nyrt
}  // namespace nyvex
