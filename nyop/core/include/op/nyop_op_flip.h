// nyop_op_flip.h - FlipOp (key 26): mirrors one NV12 image about its
// horizontal axis, its vertical axis or both.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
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
    // Sizes take no index: every index answers the one image's size.
    NYOP_CLASSIC_OP_OPERATIONS();

private:
    yuv_nv12_flip_t imageFlip_{};
};

}  // namespace nyop
}  // namespace nyvex
