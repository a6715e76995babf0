// nyop_op_resize.h - ResizeOp (key 21): scales one image into another size,
// optionally turning NV12 or interleaved RGB into planar RGB on the way.
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class ResizeOp : public NyopOp {
public:
    ResizeOp();

    const char* name() override { return "ResizeOp"; }
    int typeId() override { return RESIZE_U8; }
    nyopOpType opType() override { return nyopOP_RESIZE; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    NYOP_CLASSIC_OP_OPERATIONS();
    // 0 when the (input, output) format pair may run, else 1 after logging.
    int paramsValidationCheck();

private:
    image_resize_t imageResize_{};
    ImageFormat_enum iimageFormat_{};
    ImageFormat_enum oimageFormat_{};
};

}  // namespace nyop
}  // namespace nyvex
