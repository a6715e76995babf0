// op_fused_yuv_nv12_letterbox2rgb_norm_tensor.cpp - key 106: NV12 letterbox, then conversion to RGB.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

// "oimage_width"/"oimage_height" are the letterbox output, borders included.
void properties(PropertyKit& kit, FusedRecords& r) {
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({1, 5, 6}));
    kit.intField("oimage_width", r.oimageWidth_);
    kit.intField("oimage_height", r.oimageHeight_);
    fusedPaddingRows(kit, r);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({0, 1}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({0, 1}));
    fusedTensorRow(kit, r, true);
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

const FusedSpec kSpec = {"nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR",
                         YUV_NV12_LETTERBOX_2RGB_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedLetterboxRule,
                         false, FusedClear::AtUpload, FusedValidFlag::OneBeforeAddressTest,
                         FusedImage::ResizeInput, FusedImage::Letterbox, FusedInputBytes::Nv12Signed,
                         false, false};

}  // namespace

FusionYuvLetterbox2RgbNormTensorOp::FusionYuvLetterbox2RgbNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvLetterbox2RgbNormTensorOp, 106);

}  // namespace nyop
}  // namespace nyvex
