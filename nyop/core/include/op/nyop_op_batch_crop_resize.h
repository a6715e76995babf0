// nyop_op_batch_crop_resize.h - BatchCropResizeOp (key 24): cuts up to 256
// rectangles out of one image and resizes each to one common output size.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class BatchCropResizeOp : public NyopOp {
public:
    BatchCropResizeOp();

    const char* name() override { return "BatchCropResizeOp"; }
    int typeId() override { return BATCH_CROP_RESIZE_U8; }
    nyopOpType opType() override { return nyopOP_BATCH_CROP_RESIZE; }
    uint32_t configCount() override { return rectCount_ + 1; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return rectCount_; }
    // Its parameter records: the record, then one block per rectangle in use.
    NYOP_CLASSIC_OP_OPERATIONS();
    // 0 when the rectangles lie inside the input (and a YUV geometry is even), else 1 after logging.
    int paramsValidationCheck();

private:
    int setRectCount(int32_t count);

    batch_crop_resize_para_t imageBatchCropResize_{};
    rect_t rects_[BATCH_CROP_RESIZE_MAX_RECTS]{};
    uint32_t rectCount_ = 0;
};

}  // namespace nyop
}  // namespace nyvex
