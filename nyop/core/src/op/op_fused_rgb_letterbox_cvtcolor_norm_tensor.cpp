// op_fused_rgb_letterbox_cvtcolor_norm_tensor.cpp - key 111: RGB letterbox, then colour conversion.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization, FusedRecord::Format};

// "oimage_width"/"oimage_height" are the letterbox output, borders included.
void properties(PropertyKit& kit, FusedRecords& r) {
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, BGR_PLANAR, RGB888, BGR888}));
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({1, 5, 6}));
    kit.intField("oimage_width", r.oimageWidth_);
    kit.intField("oimage_height", r.oimageHeight_);
    fusedPaddingRows(kit, r);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({2, 3}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({0, 1}));
    fusedTensorRow(kit, r, true);
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

const FusedSpec kSpec = {"nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR",
                         RGB_LETTERBOX_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedLetterboxRule,
                         true, FusedClear::AtUpload, FusedValidFlag::OneBeforeAddressTest,
                         FusedImage::ResizeInput, FusedImage::Letterbox, FusedInputBytes::Rgb,
                         false, false};

}  // namespace

FusionRgbLetterbox2CvtcolorNormTensorOp::FusionRgbLetterbox2CvtcolorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbLetterbox2CvtcolorNormTensorOp, 111);

}  // namespace nyop
}  // namespace nyvex
