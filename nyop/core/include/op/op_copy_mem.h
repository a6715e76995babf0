// op_copy_mem.h - graph copy-memory op: settings of the copy step behind a
// model (de-tensorise, normalise with two mean/std sets, quantise).
//
// Created with key 10 (nyopOP_MEM_COPY_OP); the runtime reads its settings
// back through the attributes. It has no parameter records and is never run
// by the op library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class CopyMemOp : public NyopOp {
public:
    CopyMemOp();
    ~CopyMemOp() override;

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

    quant_config_t quantCfg_;
    uint8_t doDeTensor_;
    uint8_t doNorm_;
    uint8_t doQuant_;
    mean_std_t meanStdPre_;
    mean_std_t meanStdNext_;
};

}  // namespace nyop
}  // namespace nyvex
