// nyop_op_cvt_color.h - CvtColorOp (key 23): converts one image between
// colour layouts (NV12, RGB/BGR planar or interleaved, grey).
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_classic.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class CvtColorOp : public NyopOp {
public:
    // Byte layout class of the input and the output, from the conversion code.
    enum FormatType : uint16_t { NONE = 0, RGB = 1, YUV = 2, GRAY = 3 };

    CvtColorOp();

    const char* name() override { return "nyopCvtColor"; }
    int typeId() override { return CVTCOLOR_U8; }
    nyopOpType opType() override { return nyopOP_CVT_COLOR; }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    NYOP_CLASSIC_OP_OPERATIONS();

private:
    int setColorCvtCode(int32_t code);

    cvt_color_t cvtColor_{};
    uint16_t inputFormatType_ = NONE;
    uint16_t outputFormatType_ = NONE;
};

}  // namespace nyop
}  // namespace nyvex
