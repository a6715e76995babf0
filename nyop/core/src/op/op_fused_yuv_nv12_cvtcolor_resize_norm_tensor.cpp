// op_fused_yuv_nv12_cvtcolor_resize_norm_tensor.cpp - key 101: NV12 colour conversion, then resize.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::Normalization,
                                FusedRecord::MeanStd, FusedRecord::ScaleFactor, FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedResizeCvtColorRows(kit, r); }

// The buffer holds the converted image at the resize output size.
const FusedSpec kSpec = {"nyopYuvCvtColorResizeNormTensor",
                         YUV_NV12_CVTCOLOR_RESIZE_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedResizeOutputRule,
                         false, FusedClear::AtUpload, FusedValidFlag::OneAfterAddressTest,
                         FusedImage::ResizeInput, FusedImage::ResizeOutput, FusedInputBytes::Nv12Signed,
                         false, false};

}  // namespace

FusionYuvCvtColorResizeNormTensorOp::FusionYuvCvtColorResizeNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCvtColorResizeNormTensorOp, 101);

}  // namespace nyop
}  // namespace nyvex
