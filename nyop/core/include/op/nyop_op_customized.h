// nyop_op_customized.h - op that runs one entry point of a loaded
// customized device-operator file (key 20, nyopOP_CUSTOMIZED_OP).
//
// The caller supplies the single parameter block (nyopSetCustomizedOpConfig,
// kept as a pointer and uploaded at every execution) and the functions that
// answer its input and output counts, sizes and shapes
// (nyopSetCustomizedOpCfgCallback). A function left NULL in that record
// answers like an op without a record.
#pragma once

#include <cstdint>
#include <vector>

#include "nyop_log.h"
#include "op/nyop_op.h"

namespace nyvex {
namespace nyop {

// Device kernel id of a customized op.
constexpr int RUN_CUSTOM = 30000;

class nyopCustomizedOp : public NyopOp {
public:
    nyopCustomizedOp();
    ~nyopCustomizedOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    uint32_t inputCount() override {
        if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getInputCount)
            return opCustomizedCfgCallback_.getInputCount(opname_);
        NYOP_LOG_WARN("default input Count=1");
        return 1;
    }
    uint32_t outputCount() override {
        if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getOutputCount)
            return opCustomizedCfgCallback_.getOutputCount(opname_);
        NYOP_LOG_WARN("default output Count=1");
        return 1;
    }
    std::vector<uint64_t> getConfigAddressList() override;
    // Keeps the caller's name pointer and the entry point's device address.
    bool setOpNameAddress(const char* opName, uint64_t opAddress) override;
    uint64_t getOpAddress() override;
    uint64_t getBufferAddressByIndex(uint32_t index) override;
    void initConfigSizeList() override;
    uint32_t inputSize(int index) override;
    uint32_t outputSize(int index) override;
    nybaseShape* inputShape(int index) override;
    nybaseShape* outputShape(int index) override;
    uint8_t isRunModelInput() override;
    // Only through the caller's size callbacks.
    bool answersSizes(bool outputs) override {
        return bCfgCallbackFlag_ &&
               (outputs ? opCustomizedCfgCallback_.getOutputSize : opCustomizedCfgCallback_.getInputSize) != nullptr;
    }

private:
    const char* opname_;
    uint64_t opaddress_;
};

}  // namespace nyop
}  // namespace nyvex
