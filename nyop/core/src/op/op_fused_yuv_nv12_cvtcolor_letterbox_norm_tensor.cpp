// op_fused_yuv_nv12_cvtcolor_letterbox_norm_tensor.cpp - key 105: NV12 colour conversion, then letterbox.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

// Records in upload order: EdgePadding follows CvtColor, and unlike key 111's RGB letterbox there
// is no Format record. The list matches key 106's.
const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

// The whole property table comes from the shared NV12 letterbox helper, the same one key 106 uses.
void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12LetterboxRows(kit, r); }

// Positional fields in FusedSpec order: no format gate, cleared at upload, valid flag set to one
// before the address test, input size from the resize input, output size from the letterbox, NV12
// signed byte rule.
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
