// nyop_op_cvt_color.h - CvtColorOp (key 23): converts one image between
// colour layouts (NV12, RGB/BGR planar or interleaved, grey).
#pragma once

#include "op/nyop_op.h"
#include "op/nyop_op_factory.h"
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
    std::vector<uint64_t> getConfigAddressList() override;
    void initConfigSizeList() override;
    uint32_t inputSize(int index) override;
    uint32_t outputSize(int index) override;
    nybaseShape* inputShape(int index) override;
    nybaseShape* outputShape(int index) override;
    uint8_t isRunModelInput() override { return 0; }

    void propertiesSetterGetter();

private:
    int setColorCvtCode(int32_t code);

    cvt_color_t cvtColor_{};
    uint16_t inputFormatType_ = NONE;
    uint16_t outputFormatType_ = NONE;
};

NYOP_REGISTER_OP(CvtColorOp, nyopOP_CVT_COLOR);

}  // namespace nyop
}  // namespace nyvex
