// nyop_op_warpaffine.h - WarpAffineOp (key 25): maps one NV12 image through a
// 2 x 3 affine matrix into an NV12 output of a given size.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class WarpAffineOp : public NyopOp {
public:
    WarpAffineOp();

    const char* name() override { return "WarpAffineOp"; }
    int typeId() override { return WARPAFFINE_YUV_NV12_U8; }
    nyopOpType opType() override { return nyopOP_WARP_AFFINE; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    // Sizes take no index and count the pitches alone.
    NYOP_CLASSIC_OP_OPERATIONS();

private:
    image_warpaffine_para_t imageWarpaffine_{};
};

}  // namespace nyop
}  // namespace nyvex
