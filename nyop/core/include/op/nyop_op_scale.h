// nyop_op_scale.h - ScaleOp (key 27): scales one NV12 image into 1 to 16
// NV12 outputs of their own sizes in one kernel run.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class ScaleOp : public NyopOp {
public:
    ScaleOp();

    const char* name() override { return "ScaleOp"; }
    int typeId() override { return YUV_NV12_SCALE_U8; }
    nyopOpType opType() override { return nyopOP_SCALE; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return outputCount_; }
    NYOP_CLASSIC_OP_OPERATIONS();

private:
    int setOutputCount(int32_t count);

    image_scale_t imageScale_{};
    uint32_t outputCount_ = 0;
};

}  // namespace nyop
}  // namespace nyvex
