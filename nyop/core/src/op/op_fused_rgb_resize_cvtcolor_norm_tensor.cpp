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
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("oimage_width", r.imageResize_.oimage_width);
    kit.intField("oimage_height", r.imageResize_.oimage_height);
    kit.intField("resize_type", r.imageResize_.resize_type, inRange(0, 6), kFusedResizeTypeRefusal);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code);  // any value >= 0, low 16 bits
    kit.intField("color_space", r.cvtColor_.color_space);
    fusedMeanStdRows(kit, r);
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, RGB888}),
                 "Image format %d is not supported. only RGB Planar and RGB 888 is supported now for this op.\n");
    fusedScaleRows(kit, r);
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
