// op_fused_yuv_nv12_cvtcolor_letterbox_norm_tensor.cpp - key 105: NV12 colour conversion, then letterbox.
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
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({0, 1}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({0, 1}));
    kit.intField("oimage_width", r.oimageWidth_);
    kit.intField("oimage_height", r.oimageHeight_);
    fusedPaddingRows(kit, r);
    fusedTensorRow(kit, r, true);
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

const FusedSpec kSpec = {"nyopYuvCvtColorLetterboxNormTensor",
                         YUV_NV12_CVTCOLOR_LETTERBOX_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_LETTERBOX_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedLetterboxRule,
                         false, FusedClear::AtUpload, FusedValidFlag::OneBeforeAddressTest,
                         FusedImage::ResizeInput, FusedImage::Letterbox, FusedInputBytes::Nv12Signed,
                         false, false};

}  // namespace

FusionYuvCvtColorLetterboxNormTensorOp::FusionYuvCvtColorLetterboxNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCvtColorLetterboxNormTensorOp, 105);

}  // namespace nyop
}  // namespace nyvex
