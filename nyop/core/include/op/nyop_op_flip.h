// nyop_op_flip.h - FlipOp (key 26): mirrors one NV12 image about its
// horizontal axis, its vertical axis or both.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_factory.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class FlipOp : public NyopOp {
public:
    FlipOp();

    const char* name() override { return "FlipOp"; }
    int typeId() override { return YUV_NV12_FLIP_U8; }
    nyopOpType opType() override { return nyopOP_FLIP; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    std::vector<uint64_t> getConfigAddressList() override;
    void initConfigSizeList() override;
    // Sizes take no index: every index answers the one image's size.
    uint32_t inputSize(int index) override;
    uint32_t outputSize(int index) override;
    nybaseShape* inputShape(int index) override;
    nybaseShape* outputShape(int index) override;
    uint8_t isRunModelInput() override { return 0; }

    void propertiesSetterGetter();

private:
    yuv_nv12_flip_t imageFlip_{};
};

NYOP_REGISTER_OP(FlipOp, nyopOP_FLIP);

}  // namespace nyop
}  // namespace nyvex
