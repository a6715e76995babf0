// op_input.h - graph input op: where input datasets enter an op graph.
//
// The runtime creates it with key 1 and reads "input_count", the number of
// input datasets one run gathers. It has no parameter records and is never
// run by the op library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"

namespace nyvex {
namespace nyop {

class InputOp : public NyopOp {
public:
    InputOp();
    ~InputOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    // Fixed answers of a graph op: no parameter records (yet a config count
    // of 1), no inputs or outputs of its own.
    uint32_t configCount() override { return 1; }
    uint32_t inputCount() override { return 0; }
    uint32_t outputCount() override { return 0; }
    std::vector<uint64_t> getConfigAddressList() override { return {}; }
    void initConfigSizeList() override {}
    uint32_t inputSize(int) override { return 0; }
    uint32_t outputSize(int) override { return 0; }
    nybaseShape* inputShape(int) override { return nullptr; }
    nybaseShape* outputShape(int) override { return nullptr; }
    uint8_t isRunModelInput() override { return 0; }

private:
    void propertiesSetterGetter();

    uint32_t inputCount_;
};

}  // namespace nyop
}  // namespace nyvex
