// op_fused_rgb_resize_cvtcolor_norm_tensor.cpp - key 108: RGB resize, then colour conversion.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor,   FusedRecord::Normalization,
                                FusedRecord::MeanStd,       FusedRecord::ScaleFactor, FusedRecord::Tensorization,
                                FusedRecord::Format};

void properties(PropertyKit& kit, FusedRecords& r) {
    fusedResizeCvtColorRows(kit, r);
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, RGB888}),
                 "Image format %d is not supported. only RGB Planar and RGB 888 is supported now for this op.\n");
}

// No format gate: interleaved input takes every accepted resize type.
const FusedSpec kSpec = {"nyopRgbResizeCvtColorNormTensorOp",
                         RGB_RESIZE_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedResizeOutputRule,
                         false, FusedClear::AtUpload, FusedValidFlag::OneAfterAddressTest,
                         FusedImage::ResizeInput, FusedImage::ResizeOutput, FusedInputBytes::Rgb,
                         false, false};

}  // namespace

FusionRgbResizeCvtColorNormTensorOp::FusionRgbResizeCvtColorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbResizeCvtColorNormTensorOp, 108);

}  // namespace nyop
}  // namespace nyvex
