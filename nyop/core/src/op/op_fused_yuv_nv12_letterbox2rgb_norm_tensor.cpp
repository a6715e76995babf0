// op_fused_yuv_nv12_letterbox2rgb_norm_tensor.cpp - key 106: NV12 letterbox, then conversion to RGB.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12LetterboxRows(kit, r); }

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
