// nyop_op_crop.h - CropOp (key 22): copies one rectangle of the input image
// into the output image.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class CropOp : public NyopOp {
public:
    CropOp();

    const char* name() override { return "CropOp"; }
    int typeId() override { return CROP_U8; }
    nyopOpType opType() override { return nyopOP_CROP; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    NYOP_CLASSIC_OP_OPERATIONS();
    // 0 when the crop lies inside the input (and a YUV geometry is even), else 1 after logging.
    int paramsValidationCheck();

private:
    crop_para_t imageCrop_{};
};

}  // namespace nyop
}  // namespace nyvex
