// op_runmodel.h - graph run-model op: the model a model-run node executes.
//
// The runtime creates it with key 2 and stores its model object pointer in
// "model_addr". It has no parameter records and is never run by the op
// library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"

namespace nyvex {
namespace nyop {

class RunModelOp : public NyopOp {
public:
    RunModelOp();
    ~RunModelOp() override;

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

    // 0 until "model_addr" is set.
    uint64_t modelAddr_;
};

}  // namespace nyop
}  // namespace nyvex
