// nyop_op_resize_copy_make_border.h - ResizeCopyMakeBorderOp (key 28):
// resizes one NV12 or BGR888 image into the inner area of a larger output and
// fills the four borders around it.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class ResizeCopyMakeBorderOp : public NyopOp {
public:
    ResizeCopyMakeBorderOp();

    const char* name() override { return "ResizeCopyMakeBorderOp"; }
    int typeId() override { return LETTERBOX_U8; }
    nyopOpType opType() override { return nyopOP_COPY_MAKE_BOARDER; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    NYOP_CLASSIC_OP_OPERATIONS();
    // Derives the inner size, the output pitches and the padding flag into the
    // records; 0 when the settings may run, else 1 after logging.
    int paramsValidationCheck();

private:
    image_resize_t imageResize_{};
    image_edge_padding_t edgePadding_{};
    ImageFormat_enum iimageFormat_{};
    int32_t oimageWidth_ = 0;   // total output width, borders included
    int32_t oimageHeight_ = 0;  // total output height, borders included
};

}  // namespace nyop
}  // namespace nyvex
